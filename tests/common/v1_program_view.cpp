/*
 * Decodes first-generation NP memory images into plain integer weights, thresholds and FNP rows,
 * so tests can compare them with a model's variables. The weight decoders walk fixed row layouts:
 * 64-bit physical rows that carry 48 or 50 logical bits, grouped per input channel into blocks
 * rounded up to 16 rows. std_weights picks the bit-plane decoder or the sign-magnitude nibble
 * decoder by weight width. The separable decoders read two's-complement codes, and fnp_rows reads
 * magnitudes split into positive and negative blocks. Most reads go through vector::at, so a
 * payload shorter than its layout throws std::out_of_range.
 */
#include "common/v1_program_view.h"

#include <stdexcept>
#include <string>

namespace lumeq {
namespace decoded {
namespace v1 {

namespace {

// Rounds x up to a multiple of m, e.g. up(10, 8) = 16; m must be nonzero.
uint32_t up(uint32_t x, uint32_t m) { return (x + m - 1) / m * m; }
uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Reads the low `width` bits as two's complement: flipping the sign bit and then subtracting it
// maps 4-bit 0xF to 7 - 8 = -1, and 7 to 15 - 8 = 7. Bits above `width` must be clear.
int sign_extend(uint32_t value, uint32_t width) {
  const uint32_t sign = 1u << (width - 1);
  return static_cast<int>(value ^ sign) - static_cast<int>(sign);
}

// Weight memory rows: row r is words 2r (bits 0-31) and 2r + 1 (bits 32 up).
uint32_t row_bit(const std::vector<uint32_t>& block, size_t word0, uint32_t row, uint32_t bit) {
  // bit / 32 selects the high word for bits 32 and up; block.at throws when the row lies past the
  // payload.
  const size_t word = word0 + 2 * size_t{row} + bit / 32;
  return block.at(word) >> (bit % 32) & 1;
}

// Bit planes of 1- and 2-bit weights: per filter its positive plane, then
// (two planes) its negative plane, k x k bits each plus a pad bit for k = 3
// and 7; a row of R logical bits starts every 64 physical bits.
std::vector<int> plane_weights(const std::vector<uint32_t>& payload, uint32_t k, uint32_t n, uint32_t channels,
                               bool two_planes) {
  // Logical bits per physical row and planes per row, by kernel: k = 3 packs five 10-bit planes (9
  // bits + pad) into 50 bits, k = 5 two 25-bit planes, and k = 7 one 49-bit plane plus pad. k = 1
  // uses 48-bit rows and always two planes.
  uint32_t row_bits = 50, per_row = 0, pad = 0;
  switch (k) {
    case 1: row_bits = 48, per_row = 48, two_planes = true; break;
    case 3: per_row = 5, pad = 1; break;
    case 5: per_row = 2; break;
    case 7: per_row = 1, pad = 1; break;
    default: throw std::invalid_argument("no plane layout for kernel " + std::to_string(k));
  }
  const uint32_t planes = two_planes ? 2 : 1;
  // Words per input channel: filters rounded up to 8, times planes, spread per_row to a row, two
  // words a row, rounded up to 16 words. E.g. k = 3, n = 10, one plane: 16 planes make 4 rows,
  // which is 8 words, padded to 16.
  const uint32_t channel_words = up(2 * ceil_div(up(n, 8) * planes, per_row), 16);
  std::vector<int> out(size_t{channels} * n * k * k);
  for (uint32_t c = 0; c < channels; ++c) {
    // Bit offsets restart for each channel, and each channel's block starts at its own
    // channel_words boundary.
    uint64_t physical = 0, logical = 0;
    const size_t base = size_t{c} * channel_words * 32;
    for (uint32_t f = 0; f < n; ++f) {
      for (uint32_t plane = 0; plane < planes; ++plane) {
        for (uint32_t b = 0; b < k * k; ++b) {
          const uint64_t at = base + physical + b;
          // The positive plane adds 1 and the negative plane subtracts 1, so a bit set in both
          // planes reads as 0.
          if (payload.at(at / 32) >> (at % 32) & 1) out[(size_t{c} * n + f) * k * k + b] += plane == 0 ? 1 : -1;
        }
        physical += k * k + pad;
        logical += k * k + pad;
        // After each full logical row, the physical offset jumps to the next 64-bit row. E.g. k =
        // 3: five planes reach 50 logical bits, so the sixth plane starts at bit 64.
        if (logical % row_bits == 0) physical = (physical + 63) / 64 * 64;
      }
    }
  }
  return out;
}

// 4-bit sign-magnitude codes: bits 0-2 the magnitude, bit 3 set for positive.
int code_value(uint32_t code) { return (code & 8) ? static_cast<int>(code & 7) : -static_cast<int>(code & 7); }

std::vector<int> nibble_weights(const std::vector<uint32_t>& payload, uint32_t k, uint32_t n, uint32_t channels) {
  std::vector<int> out(size_t{channels} * n * k * k);
  if (k == 1) {
    // k = 1 puts twelve 4-bit codes in each 48-bit row, so filter q sits in row q / 12. Rows per
    // channel are rounded up to 16, e.g. n = 30 takes 3 rows, padded to 16 rows (32 words).
    const uint32_t block_words = 2 * up(ceil_div(4 * n, 48), 16);
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t q = 0; q < n; ++q) {
        uint32_t code = 0;
        for (uint32_t b = 0; b < 4; ++b) code |= row_bit(payload, size_t{c} * block_words, q / 12, 4 * (q % 12) + b) << b;
        out[size_t{c} * n + q] = code_value(code);
      }
    }
    return out;
  }
  uint32_t row_bits = 50, group_words = 0, group_rows = 0;
  switch (k) {
    // Eight filters per group, read kernel row by kernel row, each filter's k codes in turn. E.g.
    // k = 3: 8 x 3 codes x 4 bits = 96 bits, which is two 48-bit rows per kernel row and six rows
    // in all. For k = 7 each three-filter run is padded to whole 50-bit rows, giving six rows per
    // kernel row and 42 in all.
    case 3: row_bits = 48, group_words = 12, group_rows = 6; break;
    case 5: group_words = 32, group_rows = 16; break;
    case 7: group_words = 84, group_rows = 42; break;
    default: throw std::invalid_argument("no 4-bit layout for kernel " + std::to_string(k));
  }
  const uint32_t block_words = 2 * up(up(n, 8) * group_rows / 8, 16);
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t g = 0; g < n; g += 8) {
      const size_t word0 = size_t{c} * block_words + size_t{g / 8} * group_words;
      uint32_t stream = 0;  // logical bit of the group's rows
      for (uint32_t i = 0; i < k; ++i) {
        for (uint32_t slot = 0; slot < 8; ++slot) {
          for (uint32_t j = 0; j < k; ++j) {
            uint32_t code = 0;
            for (uint32_t b = 0; b < 4; ++b, ++stream) {
              code |= row_bit(payload, word0, stream / row_bits, stream % row_bits) << b;
            }
            // Slots past the last filter are still read, so the stream stays aligned, but their
            // codes are dropped.
            if (g + slot < n) out[((size_t{c} * n + g + slot) * k + i) * k + j] = code_value(code);
          }
          // A 7-wide kernel row of three filters fills whole rows.
          if (k == 7 && (slot == 2 || slot == 5 || slot == 7)) stream = up(stream, row_bits);
        }
      }
    }
  }
  return out;
}

}  // namespace

std::vector<int> std_weights(const std::vector<uint32_t>& payload, uint32_t k, uint32_t filters, uint32_t channels,
                             uint32_t bits) {
  // Any width other than 4 goes to the plane decoder, with two planes only for 2 bits; k = 1
  // always uses two.
  if (bits == 4) return nibble_weights(payload, k, filters, channels);
  return plane_weights(payload, k, filters, channels, bits == 2);
}

// Two's-complement codes of the separable formats: 4 bits, or 2 for any
// other width.
int separable_code(const std::vector<uint32_t>& payload, size_t word0, uint32_t row, uint32_t bit, uint32_t b) {
  // Codes are read low bit first and sign-extended, e.g. the 2-bit code 3 reads as -1.
  const uint32_t width = b == 4 ? 4 : 2;
  uint32_t code = 0;
  for (uint32_t t = 0; t < width; ++t) code |= row_bit(payload, word0, row, bit + t) << t;
  return sign_extend(code, width);
}

std::vector<int> separable_depthwise(const std::vector<uint32_t>& payload, uint32_t k, uint32_t channels,
                                     uint32_t bits) {
  std::vector<int> out(size_t{channels} * k * k);
  uint32_t row = 0, t = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t i = 0; i < k; ++i) {
      // A kernel row that would pass bit 50 starts the next row.
      if (t + k * bits > 50) row += 1, t = 0;
      for (uint32_t j = 0; j < k; ++j, t += bits) out[(size_t{c} * k + i) * k + j] = separable_code(payload, 0, row, t, bits);
    }
    // A new row also starts when a whole next kernel would not fit. With k = 3, one channel of
    // 4-bit codes takes 36 bits, so each channel gets its own row; one of 2-bit codes takes 18
    // bits, so two channels share a row.
    if (t + k * k * bits > 50) row += 1, t = 0;
  }
  return out;
}

std::vector<int> separable_pointwise(const std::vector<uint32_t>& payload, uint32_t filters, uint32_t channels,
                                     uint32_t bits) {
  // The payload is split equally among the input channels; zero channels, or a remainder, throws.
  if (channels == 0 || payload.size() % channels != 0) throw std::runtime_error("pointwise blocks of unequal size");
  const size_t channel_words = payload.size() / channels;
  std::vector<int> out(size_t{channels} * filters);
  for (uint32_t c = 0; c < channels; ++c) {
    uint32_t row = 0, t = 0;
    for (uint32_t f = 0; f < filters; ++f) {
      out[size_t{c} * filters + f] = separable_code(payload, c * channel_words, row, t, bits);
      t += bits;
      // Moves to the next row when another code would pass bit 48, so 4-bit codes give 12 per row.
      if (t + bits > 48) row += 1, t = 0;
    }
  }
  return out;
}

std::vector<Threshold> thresholds(const std::vector<uint32_t>& payload) {
  std::vector<Threshold> out;
  // Two words per filter. A trailing odd word is ignored, and any set bit from 20 up throws.
  for (size_t i = 0; i + 1 < payload.size(); i += 2) {
    if ((payload[i] | payload[i + 1]) >> 20) throw std::runtime_error("threshold words use bits above 19");
    out.push_back({sign_extend(payload[i] & 0xFFFFF, 20), payload[i + 1] & 0xFFFFF});
  }
  return out;
}

std::vector<FnpRow> fnp_rows(const std::vector<uint32_t>& payload, uint32_t neurons, uint32_t inputs, uint32_t bits) {
  // Magnitude bit planes: 1-bit weights have one plane and no negative block, and b-bit weights
  // have b - 1 planes in each of a positive and a negative block.
  const uint32_t planes = bits == 1 ? 1 : bits - 1;
  const uint32_t groups = ceil_div(inputs, 32);
  const uint32_t block = planes * groups;
  // Words per neuron: four header words, then each block of planes x ceil(inputs / 32) words. E.g.
  // bits = 3, inputs = 40: 2 planes x 2 groups make 4 words a block, so 12 words a neuron.
  const uint32_t row = (bits == 1 ? 1 : 2) * block + 4;
  std::vector<FnpRow> out;
  for (uint32_t n = 0; n < neurons; ++n) {
    const size_t base = size_t{n} * row;
    FnpRow r{sign_extend(payload.at(base) & 0xFFFFF, 20), payload.at(base + 1) & 0xFFFFF,
             payload.at(base + 1) >> 20 & 0x3FF, payload.at(base + 2), payload.at(base + 3), {}};
    for (uint32_t i = 0; i < inputs; ++i) {
      int magnitude[2] = {0, 0};
      for (uint32_t side = 0; side < (bits == 1 ? 1u : 2u); ++side) {
        for (uint32_t k = 0; k < planes; ++k) {
          // Within a block, the planes of each 32-input group are consecutive and input i sits at
          // bit i % 32. E.g. input 35 of that example reads bit 3 of words 6-7 (positive) and
          // words 10-11 (negative) past the neuron's base.
          const uint32_t word = payload.at(base + 4 + side * block + planes * (i / 32) + k);
          magnitude[side] |= static_cast<int>(word >> (i % 32) & 1) << k;
        }
      }
      // A weight is its positive magnitude minus its negative one; nonzero magnitudes on both
      // sides throw.
      if (magnitude[0] != 0 && magnitude[1] != 0) throw std::runtime_error("weight in both polarity blocks");
      r.weights.push_back(magnitude[0] - magnitude[1]);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace v1
}  // namespace decoded
}  // namespace lumeq
