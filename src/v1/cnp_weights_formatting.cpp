/*
 * Packs int8 convolution weights into the bit layouts of CNP weight memory and computes the sizes
 * of those layouts. Every layout is built of 50- or 48-bit rows placed 64 bits (two 32-bit words)
 * apart. put_bits ORs bits into a zeroed word vector, and RowStream lays a continuous bit stream
 * over such rows. Standard convolutions use either +1/-1 filter planes (1/2-bit) or 4-bit
 * sign-magnitude codes in groups of 8 filters, sized per input channel. Separable convolutions use
 * one depthwise block and a pointwise block per channel. The size functions use the formatters'
 * row counts.
 */
#include "v1/cnp_weights_formatting.h"

#include <stdexcept>

#include "v1/int_packing.h"

namespace lumeq {
namespace v1 {
namespace {

// Row geometry of the standard formats for one kernel width.
struct KernelRows {
  uint32_t kernel;
  uint32_t planes_per_row;  // 1/2-bit formats: filter planes in one row
  bool pad_bit;             // 1/2-bit formats: a blank bit after each plane
  uint32_t rows_per_group;  // 4-bit formats: rows of a group of 8 filters
  uint32_t group_words;     // ... and the 32-bit words they take
  uint32_t row_bits_4b;     // row width of the 4-bit format
};

// There is one entry for each of the kernel widths 1, 3, 5 and 7, and kernel_rows throws for any
// other. In each entry a plane and its pad bit divide the row exactly: for k 3, a 9-bit plane plus
// one pad bit is 10 bits, and five planes fill 50 bits.
constexpr KernelRows kKernelRows[] = {
    {1, 48, false, 0, 0, 48},
    {3, 5, true, 6, 12, 48},
    {5, 2, false, 16, 32, 50},
    {7, 1, true, 42, 84, 50},
};
constexpr uint32_t kRowBits = 50;       // rows of the 1/2-bit and depthwise formats
constexpr uint32_t kPwRowBits = 48;     // rows of the 1x1 and pointwise formats
constexpr uint32_t kRowStride = 64;     // a row takes two 32-bit words
constexpr uint32_t kGroupFilters = 8;
constexpr uint32_t k4bCodesPerRow = 12;  // 4-bit 1x1 kernels

const KernelRows& kernel_rows(uint32_t k) {
  for (const KernelRows& rows : kKernelRows) {
    if (rows.kernel == k) {
      return rows;
    }
  }
  throw std::runtime_error("Unsupported kernel size");
}

// up rounds x up to a multiple of m, and ceil_div is the rounded-up quotient.
uint32_t up(uint32_t x, uint32_t m) { return (x + m - 1) / m * m; }
uint32_t ceil_div(uint32_t x, uint32_t y) { return (x + y - 1) / y; }

// A 1x1 kernel packs 4-bit codes without grouping: n 30 gives ceil(120 / 48) = 3 rows. Larger
// kernels take whole groups of 8: k 3 and n 10 give 16 * 6 / 8 = 12 rows.
uint32_t std_rows_4b(uint32_t k, uint32_t n) {
  const KernelRows& g = kernel_rows(k);
  return k == 1 ? ceil_div(4 * n, kPwRowBits) : up(n, kGroupFilters) * g.rows_per_group / kGroupFilters;
}

// The four dimensions of a weight tensor, with the filters [s, s + n)
// checked against the first.
Shape weight_dims(const Dense& weights, uint32_t s, uint32_t n) {
  Shape dims = weights.dimensions();
  if (dims.size() != 4) {
    throw std::invalid_argument("CNP weights must have four dimensions.");
  }
  // The check is written as n > dims[0] - s so it cannot overflow when s + n exceeds uint32.
  if (s > dims[0] || n > dims[0] - s) {
    throw std::invalid_argument("CNP weights hold fewer filters than requested.");
  }
  return dims;
}

// Element (a, b, c, d) of an int8 tensor, through its strides.
class Elements {
 public:
  // Indexes with 64-bit arithmetic, so large strides do not wrap.
  explicit Elements(const Dense& weights) : data_(weights.data<int8_t>()), strides_(weights.strides()) {}
  int8_t operator()(uint32_t a, uint32_t b, uint32_t c, uint32_t d) const {
    return data_[uint64_t{a} * strides_[0] + uint64_t{b} * strides_[1] + uint64_t{c} * strides_[2] +
                 uint64_t{d} * strides_[3]];
  }

 private:
  const int8_t* data_;
  const std::vector<uint32_t>& strides_;
};

// ORs `nbits` bits of `code`, lowest first, into a block from bit `bit` of
// the block starting at word `base`.
void put_bits(std::vector<uint32_t>* words, uint64_t base, uint64_t bit, uint32_t code, uint32_t nbits) {
  // Zero bits are skipped, so they neither write nor trigger the overflow check. Only a set bit
  // past the end throws.
  for (uint32_t q = 0; q < nbits; ++q, ++bit) {
    if ((code >> q & 1u) == 0) {
      continue;
    }
    const uint64_t word = base + bit / 32;
    if (word >= words->size()) {
      throw std::runtime_error("CNP weight block overflow.");
    }
    (*words)[word] |= 1u << (bit % 32);
  }
}

// A bit stream over rows of `row_bits` bits, each taking 64 bits of block.
class RowStream {
 public:
  RowStream(std::vector<uint32_t>* words, uint64_t base, uint32_t row_bits)
      : words_(words), base_(base), row_bits_(row_bits) {}

  // Maps the stream position to row position / row_bits at bit row * 64, plus the position %
  // row_bits. With 50-bit rows, position 53 lands at bit 67.
  void put(uint32_t code, uint32_t nbits) {
    for (uint32_t q = 0; q < nbits; ++q, ++position_) {
      const uint64_t bit = position_ / row_bits_ * kRowStride + position_ % row_bits_;
      put_bits(words_, base_, bit, code >> q & 1u, 1);
    }
  }
  // Rounds the position up to the next row start, and does nothing when it already sits at one.
  void next_row() { position_ = (position_ + row_bits_ - 1) / row_bits_ * row_bits_; }

 private:
  std::vector<uint32_t>* words_;
  uint64_t base_;
  uint32_t row_bits_;
  uint64_t position_ = 0;
};

// The magnitude modulo 8 goes in the low three bits, and bit 3 is set for positive values: 5 gives
// 13, -3 gives 3, and 0 gives 0.
uint32_t sign_magnitude(int8_t v) {
  const uint32_t magnitude = static_cast<uint32_t>(v < 0 ? -v : v) % 8;
  return magnitude | (v > 0 ? 8u : 0u);
}

// The b-bit two's-complement code of a separable weight.
uint32_t separable_code(int8_t v, int b) {
  // Any b other than 4 goes through the 2-bit conversion, and the mask then keeps the low b bits.
  const uint32_t code = b == 4 ? int32_to_intN<4>(v) : int32_to_intN<2>(v);
  return code & ((1u << b) - 1u);
}

void check_bits(int b) {
  if (b < 1 || b > 8) {
    throw std::invalid_argument("CNP weight bit width must be between 1 and 8.");
  }
}

// Rows of the depthwise block.
uint32_t dw_rows(int k, uint32_t C, int b) {
  // per is the number of kernel rows of k b-bit weights that fit in 50 bits. It is 0 when one
  // kernel row is too wide, such as k 7 with 8 bits.
  const int per = k > 0 && b > 0 ? static_cast<int>(kRowBits) / (k * b) : 0;
  if (per == 0) {
    throw std::runtime_error("Unsupported kernel size");
  }
  // When at least two whole kernels fit, channels share rows: k 3 and b 2 give per 8, so 2 kernels
  // per row and 5 rows for 10 channels. Otherwise each channel takes ceil(k / per) rows.
  if (per >= 2 * k) {
    return ceil_div(C, static_cast<uint32_t>(per / k));
  }
  return C * ceil_div(static_cast<uint32_t>(k), static_cast<uint32_t>(per));
}

}  // namespace

std::vector<uint32_t> format_std_cnp_weights(const std::shared_ptr<const Dense>& weights, bool two_bit, uint32_t s,
                                             uint32_t n) {
  const Shape dims = weight_dims(*weights, s, n);
  if (dims[2] != dims[3]) {
    throw std::runtime_error("CNP: width and height must be equal.");
  }
  const uint32_t k = dims[3];
  const uint32_t channels = dims[1];
  const KernelRows& geometry = kernel_rows(k);
  const bool both_planes = two_bit || k == 1;
  const uint32_t row_bits = k == 1 ? kPwRowBits : kRowBits;
  const uint32_t planes = both_planes ? 2 : 1;
  // For k 3, n 10 and two bits: 16 padded filters times 2 planes is 32 planes, which over 5 planes
  // per row gives 7 rows.
  const uint32_t rows = ceil_div(up(n, kGroupFilters) * planes, geometry.planes_per_row);
  // Two words per row, rounded up to 16, so each channel's block starts on a 16-word boundary: 7
  // rows give 16 words.
  const uint32_t channel_words = up(2 * rows, 16);
  std::vector<uint32_t> words(uint64_t{channels} * channel_words, 0);
  const Elements w(*weights);

  const uint32_t plane_bits = k * k;
  const uint32_t pad = geometry.pad_bit ? 1 : 0;
  for (uint32_t c = 0; c < channels; ++c) {
    const uint64_t base = uint64_t{c} * channel_words;
    // logical counts the stream bits, and physical is their place in the block. When logical
    // reaches a row boundary, physical jumps to the next 64-bit row: for k 3, after five planes
    // physical goes from 50 to 64.
    uint64_t physical = 0;
    uint64_t logical = 0;
    auto write_plane = [&](uint32_t f, int8_t value) {
      for (uint32_t i = 0; i < k; ++i) {
        for (uint32_t j = 0; j < k; ++j) {
          // A plane marks the positions equal to its value, and every other weight writes no bit
          // there.
          put_bits(&words, base, physical + i * k + j, w(f, c, i, j) == value ? 1u : 0u, 1);
        }
      }
      physical += plane_bits + pad;
      logical += plane_bits + pad;
      if (logical % row_bits == 0) {
        physical = up(static_cast<uint32_t>(physical), kRowStride);
      }
    };
    for (uint32_t f = s; f < s + n; ++f) {
      // Each filter gets its +1 plane, then its -1 plane in the two-plane layouts. Filters are
      // padded to 8 only in the size, not in the bits written.
      write_plane(f, 1);
      if (both_planes) {
        write_plane(f, -1);
      }
    }
  }
  return words;
}

// The table is chosen by dims[3]. A height above the width throws, and a smaller height writes
// only its h rows.
std::vector<uint32_t> format_4bits_std_cnp_weights(const Dense& weights, uint32_t s, uint32_t n) {
  const Shape dims = weight_dims(weights, s, n);
  const uint32_t k = dims[3];
  const uint32_t h = dims[2];
  const KernelRows& geometry = kernel_rows(k);
  if (h > k) {
    throw std::runtime_error("CNP: width and height must be equal.");
  }
  const uint32_t channels = dims[1];
  const uint32_t channel_words = 2 * up(std_rows_4b(k, n), 16);
  std::vector<uint32_t> words(uint64_t{channels} * channel_words, 0);
  const Elements w(weights);

  for (uint32_t c = 0; c < channels; ++c) {
    const uint64_t base = uint64_t{c} * channel_words;
    if (k == 1) {
      for (uint32_t q = 0; q < n; ++q) {
        // Twelve codes share a 48-bit row: filter 13 goes to row 1, nibble 1, at bit 64 + 4 = 68.
        const uint64_t bit = q / k4bCodesPerRow * kRowStride + 4 * (q % k4bCodesPerRow);
        put_bits(&words, base, bit, sign_magnitude(w(s + q, c, 0, 0)), 4);
      }
      continue;
    }
    // Each group of 8 filters starts group_words after the previous one. Positions past s + n in
    // the last group get code 0.
    for (uint32_t g = 0; g < n; g += kGroupFilters) {
      RowStream stream(&words, base + g / kGroupFilters * geometry.group_words, geometry.row_bits_4b);
      for (uint32_t i = 0; i < h; ++i) {
        for (uint32_t q = 0; q < kGroupFilters; ++q) {
          const uint32_t f = s + g + q;
          for (uint32_t j = 0; j < k; ++j) {
            stream.put(f < s + n ? sign_magnitude(w(f, c, i, j)) : 0u, 4);
          }
          // A 7x7 kernel row of 8 filters takes six rows, three filters to
          // a row pair.
          if (k == 7 && (q == 2 || q == 5 || q == kGroupFilters - 1)) {
            stream.next_row();
          }
        }
      }
    }
  }
  return words;
}

// Widths other than 1, 2 and 4 give 0xFFFFFFFF, the largest uint32 value.
uint32_t get_std_cnp_sram_size(uint32_t k, uint32_t C, uint32_t n, int b) {
  if (b != 1 && b != 2 && b != 4) {
    return 0xFFFFFFFF;
  }
  const KernelRows& geometry = kernel_rows(k);
  if (b == 4) {
    return C * 2 * up(std_rows_4b(k, n), 16);
  }
  const uint32_t planes = (b == 2 || k == 1) ? 2 : 1;
  const uint32_t rows = ceil_div(up(n, kGroupFilters) * planes, geometry.planes_per_row);
  return C * up(2 * rows, 16);
}

std::vector<uint32_t> format_sep_cnp_dw_weights(const Dense& weights, int b) {
  const Shape dims = weight_dims(weights, 0, 0);
  // Passing 0, 0 only checks for four dimensions. Only filter index 0 is read below.
  check_bits(b);
  const Elements w(weights);
  const uint32_t channels = dims[1];
  const uint32_t k = dims[3];
  std::vector<uint32_t> words(2 * uint64_t{dw_rows(static_cast<int>(k), channels, b)}, 0);
  const uint32_t bits = static_cast<uint32_t>(b);
  uint64_t row = 0;
  uint32_t t = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t i = 0; i < k; ++i) {
      // A kernel row never straddles two rows: when k * b more bits would exceed 50, packing moves
      // to the next row.
      if (t + k * bits > kRowBits) {
        ++row;
        t = 0;
      }
      for (uint32_t j = 0; j < k; ++j) {
        put_bits(&words, 0, row * kRowStride + t, separable_code(w(0, c, i, j), b), bits);
        t += bits;
      }
    }
    // After each channel, a new row starts if a whole kernel would not fit in what is left.
    if (t + k * k * bits > kRowBits) {
      ++row;
      t = 0;
    }
  }
  return words;
}

// The depthwise size is twice the row count, rounded up to 16 words.
uint32_t get_dw_weights_sram_size(int k, uint32_t C, int b) { return up(2 * dw_rows(k, C, b), 16); }

std::vector<uint32_t> format_sep_cnp_pw_weights(const Dense& weights_pw, int b, uint32_t s, uint32_t n) {
  const Shape dims = weight_dims(weights_pw, s, n);
  check_bits(b);
  const Elements w(weights_pw);
  const uint32_t channels = dims[1];
  const uint32_t rows = get_nb_words_per_pw_channel(n, b);
  std::vector<uint32_t> words(uint64_t{channels} * 2 * rows, 0);
  const uint32_t bits = static_cast<uint32_t>(b);
  for (uint32_t c = 0; c < channels; ++c) {
    const uint64_t base = uint64_t{c} * 2 * rows;
    uint64_t row = 0;
    uint32_t t = 0;
    // Each channel's codes for filters s to s + n are packed in order. Packing starts a new row
    // when another code would not fit in 48 bits.
    for (uint32_t f = s; f < s + n; ++f) {
      put_bits(&words, base, row * kRowStride + t, separable_code(w(f, c, 0, 0), b), bits);
      t += bits;
      if (t + bits > kPwRowBits) {
        ++row;
        t = 0;
      }
    }
  }
  return words;
}

// Gives ceil(n * b / 48) rows, plus one more when n is not a multiple of 8 and the last row has
// fewer than 48 - b * (n % 8) free bits. For n 20 and b 4, 80 bits make 2 rows with 16 free bits,
// which is less than 32, so the result is 3. For n 16 it stays 2.
uint32_t get_nb_words_per_pw_channel(uint32_t n, int b) {
  const uint32_t bits = n * static_cast<uint32_t>(b);
  uint32_t rows = ceil_div(bits, kPwRowBits);
  if (n % kGroupFilters != 0) {
    const uint32_t used = bits % kPwRowBits;
    const int64_t free_bits = used == 0 ? 0 : kPwRowBits - used;
    if (free_bits < int64_t{kPwRowBits} - int64_t{b} * (n % kGroupFilters)) {
      ++rows;
    }
  }
  return rows;
}

// The depthwise block plus two words per pointwise row for each of the C channels.
uint32_t get_sep_cnp_sram_size(uint32_t k, uint32_t C, uint32_t n, int b) {
  return get_dw_weights_sram_size(static_cast<int>(k), C, b) + 2 * C * get_nb_words_per_pw_channel(n, b);
}

}  // namespace v1
}  // namespace lumeq
