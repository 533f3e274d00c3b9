/*
 * Packs an int8 input-convolution weight tensor into three colour SRAM images made of three-word,
 * 72-bit lines. It also packs per-filter output-stage tensors into two words per filter.
 * format_hrc_weights reads the tensor's shape through WeightsGeometry and lets size_weight_images
 * size the images and choose a LineWalk. It then lays weights down eight bits at a time, calling
 * the walk whenever a line is full and between filters. The two output-stage functions take the
 * filter count from the bias tensor, range-check the shifts and place each value with set_field.
 */
#include "program/hrc_sram_formatting.h"

#include <functional>
#include <stdexcept>

#include "program/register_field.h"

namespace lumeq {

namespace {

// Nine int8 weights fill one line: 9 × 8 = 72 bits, spread over three 32-bit words, the last of
// which uses only its low 8 bits.
constexpr uint32_t kLineWords = 3;
constexpr uint32_t kLineBits = 72;
constexpr uint32_t kLinesPerSram = 192;
constexpr uint32_t kSramWords = kLinesPerSram * kLineWords;  // 576
// The single-channel 3x3 layout spills from one image into the next. A limit of 575 keeps lines /
// 192 at most 2, so image[full] exists: 575 lines give two full images and 191 lines in the third,
// while 576 would index a fourth image.
constexpr uint32_t kMaxLinesKernel3 = 575;
constexpr uint32_t kGLineBitsKernel4 = 56;  // a G line of a 4x4 kernel holds seven weights

enum Colour : uint32_t { R = 0, G = 1, B = 2 };

// Moves to the line (word index) and colour that the next weight goes to.
using LineWalk = std::function<void(uint32_t* line, uint32_t* colour)>;

// Three-channel layout: each channel writes its own image, so only the line moves.
void go_to_next_line_on_channel(uint32_t* line, uint32_t*) {
  *line += kLineWords;
}

// Single-channel 4x4 layout: R and G share a line index, and the line advances only when the
// colour wraps back to R (0, then 1, then 0).
void go_to_next_line_only_r_and_g_channels(uint32_t* line, uint32_t* colour) {
  *colour = (*colour + 1) & 1;
  if (*colour == R) {
    *line += kLineWords;
  }
}

// Kernels 5, 7 and 16: consecutive lines go to R, G and B in turn, and the line index advances
// after B.
void go_to_next_line_all_channels_at_once(uint32_t* line, uint32_t* colour) {
  *colour = (*colour + 1) % 3;
  if (*colour == R) {
    *line += kLineWords;
  }
}

void go_to_next_line_on_channel_until_192(uint32_t* line, uint32_t* colour) {
  *line = (*line + kLineWords) % kSramWords;
  if (*line == 0 || *line == 1) {
    *colour += 1;
  }
}

// Kernel size, input channels and filters of a weights tensor, and how to
// reach weight (i, j, c, f).
struct WeightsGeometry {
  uint32_t kernel;
  uint32_t channels;
  uint32_t filters;
  bool row_major;
  std::vector<uint32_t> strides;

  // Row-major (K, K, C, F) puts the kernel in dimensions 0 and 1, column-major (F, C, K, K) in 2
  // and 3. Both kernel dimensions are read, so a non-square kernel is refused.
  explicit WeightsGeometry(const Dense& weights) : strides(weights.strides()) {
    const Shape shape = weights.dimensions();
    if (shape.size() != 4) {
      throw std::invalid_argument("HRC weights must be a four-dimensional tensor.");
    }
    row_major = weights.layout() == Dense::Layout::RowMajor;
    kernel = row_major ? shape[1] : shape[2];
    const uint32_t other_kernel = row_major ? shape[0] : shape[3];
    channels = row_major ? shape[2] : shape[1];
    filters = row_major ? shape[3] : shape[0];
    if (other_kernel != kernel) {
      throw std::invalid_argument("HRC weights must have a square kernel.");
    }
    if (channels != 1 && channels != 3) {
      throw std::invalid_argument("HRC weights must have 1 or 3 input channels.");
    }
  }

  // The column-major order reverses the indices so that (i, j, c, f) names the same weight in both
  // layouts. Products are taken in 64 bits so large strides cannot wrap.
  uint64_t offset(uint32_t i, uint32_t j, uint32_t c, uint32_t f) const {
    if (row_major) {
      return uint64_t{i} * strides[0] + uint64_t{j} * strides[1] + uint64_t{c} * strides[2] +
             uint64_t{f} * strides[3];
    }
    return uint64_t{f} * strides[0] + uint64_t{c} * strides[1] + uint64_t{j} * strides[2] + uint64_t{i} * strides[3];
  }
};

// Sizes the three images for `lines` lines in total and picks the walk.
LineWalk size_weight_images(const WeightsGeometry& g, uint32_t lines, std::vector<std::vector<uint32_t>>* images) {
  auto& image = *images;
  if (g.channels == 3) {
    for (auto& colour : image) {
      colour.assign(uint64_t{kLineWords} * lines, 0);
    }
    return go_to_next_line_on_channel;
  }
  switch (g.kernel) {
    case 3: {
      if (lines > kMaxLinesKernel3) {
        throw std::runtime_error("Too many lines on HRC weight formatting with the 3-kernel.");
      }
      // Full images come first, then the rest: 400 lines give two 576-word images and 3 × 16 = 48
      // words in the third.
      const uint32_t full = lines / kLinesPerSram;
      for (uint32_t c = 0; c < full; ++c) {
        image[c].assign(kSramWords, 0);
      }
      image[full].assign(kLineWords * (lines % kLinesPerSram), 0);
      return go_to_next_line_on_channel_until_192;
    }
    case 4:
      // Each filter takes an R line of nine weights and a G line of seven, so the lines split
      // evenly between R and G.
      image[R].assign(uint64_t{kLineWords} * ((lines + 1) / 2), 0);
      image[G].assign(uint64_t{kLineWords} * (lines / 2), 0);
      return go_to_next_line_only_r_and_g_channels;
    case 5:
    case 7:
    case 16: {
      // Lines are dealt R, G, B in turn, so the first r colours get one extra line. One 16x16
      // filter needs 29 lines: q = 9 and r = 2, giving R 10, G 10 and B 9.
      const uint64_t q = lines / 3, r = lines % 3;
      image[R].assign(kLineWords * (q + (r >= 1 ? 1 : 0)), 0);
      image[G].assign(kLineWords * (q + (r == 2 ? 1 : 0)), 0);
      image[B].assign(kLineWords * q, 0);
      return go_to_next_line_all_channels_at_once;
    }
    default:
      throw std::runtime_error("Wrong kernel_size at HRC recording.");
  }
}

// Elements n of an output-stage tensor, as bytes; the tensors hold one
// element per filter.
template <typename T>
const T* per_filter(const Dense& tensor, uint64_t filters) {
  const T* values = tensor.data<T>();
  // Fewer values than filters is refused; extra values are ignored.
  if (tensor.size() < filters) {
    throw std::invalid_argument("HRC output-stage variables must hold one value per filter.");
  }
  return values;
}

constexpr RegDetail kActOutputShift{0, 6};
constexpr RegDetail kActOutputScale{6, 8};
constexpr RegDetail kActMaxValueShift{14, 5};
constexpr RegDetail kActMaxValueLow{19, 1};
constexpr RegDetail kActMaxValueHigh{0, 7};
constexpr RegDetail kActBiasShift{7, 5};
constexpr RegDetail kActBias{12, 8};

constexpr RegDetail kLutOutputScale{0, 8};
constexpr RegDetail kLutBias{8, 8};
constexpr RegDetail kLutBiasShiftLow{16, 4};
constexpr RegDetail kLutBiasShiftHigh{0, 1};
constexpr RegDetail kLutOutputShift{1, 6};
constexpr RegDetail kLutActivationShift{7, 6};
constexpr RegDetail kLutActivationScale{13, 8};

// The low `bits` bits of a two's-complement value.
uint32_t twos(int32_t value, uint32_t bits) {
  // Negative values keep their pattern within the field: -1 in 6 bits gives 0x3F, and -32 gives
  // 0x20. Callers use 6 or 8 bits.
  return static_cast<uint32_t>(value) & ((1u << bits) - 1);
}

}  // namespace

std::vector<std::vector<uint32_t>> format_hrc_weights(const Dense& weights) {
  const WeightsGeometry g(weights);
  const uint32_t k = g.kernel;
  // A line holds nine weights, so lines per filter is k·k / 9 rounded up: 1 for k = 3, 2 for 4, 3
  // for 5, 6 for 7 and 29 for 16.
  const uint32_t lines_per_filter = (k * k + 8) / 9;
  const uint32_t lines = lines_per_filter * g.filters;

  std::vector<std::vector<uint32_t>> images(3);
  const LineWalk walk = size_weight_images(g, lines, &images);
  const int8_t* values = weights.data<int8_t>();
  const bool short_g_lines = g.channels != 3 && k == 4;

  for (uint32_t c = 0; c < g.channels; ++c) {
    // With three channels, channel c writes image c throughout; with one channel the walk starts
    // on R and moves the colour itself.
    uint32_t colour = c;
    uint32_t line = 0;
    for (uint32_t f = 0; f < g.filters; ++f) {
      uint32_t bit = 0;
      for (uint32_t i = 0; i < k; ++i) {
        for (uint32_t j = 0; j < k; ++j) {
          // The line is closed before a write, not after. A line that fills exactly at a filter's
          // last weight is therefore moved on only once, by the walk after the filter.
          if (bit == kLineBits || (short_g_lines && colour == G && bit == kGLineBitsKernel4)) {
            walk(&line, &colour);
            bit = 0;
          }
          const auto byte = static_cast<uint8_t>(values[g.offset(i, j, c, f)]);
          // bit / 32 picks the word of the line and bit % 32 the shift within it, so bit 64, the
          // ninth weight, lands in bits 0-7 of the third word. at() throws if a walk leaves the
          // sized image.
          images.at(colour).at(line + bit / 32) |= uint32_t{byte} << (bit % 32);
          bit += 8;
        }
      }
      // Each filter starts on a fresh line; no walk follows the last filter.
      if (f + 1 < g.filters) {
        walk(&line, &colour);
      }
    }
  }
  return images;
}

std::vector<uint32_t> format_hrc_activations(const Dense& output_shift, const Dense& output_scales,
                                             const Dense* max_value_shift, const Dense* max_value,
                                             const Dense& bias_shift, const Dense& bias) {
  // The bias tensor sets the filter count; each other tensor must hold at least that many values.
  const uint64_t filters = bias.size();
  const int8_t* shifts = per_filter<int8_t>(output_shift, filters);
  const uint8_t* scales = per_filter<uint8_t>(output_scales, filters);
  const uint8_t* max_shifts = max_value_shift ? per_filter<uint8_t>(*max_value_shift, filters) : nullptr;
  const uint8_t* max_values = max_value ? per_filter<uint8_t>(*max_value, filters) : nullptr;
  const uint8_t* bias_shifts = per_filter<uint8_t>(bias_shift, filters);
  const int8_t* biases = per_filter<int8_t>(bias, filters);

  // Filter n owns words 2n (low) and 2n + 1 (high). Fields left unset stay 0, as the max-value
  // fields do when their tensors are null.
  std::vector<uint32_t> words(2 * filters, 0);
  for (uint64_t n = 0; n < filters; ++n) {
    check_signed_range(shifts[n], 6);
    if (max_shifts) {
      check_unsigned_range(max_shifts[n], 5);
    }
    check_unsigned_range(bias_shifts[n], 5);
    uint32_t* low = &words[2 * n];
    uint32_t* high = low + 1;
    set_field(low, kActOutputShift, twos(shifts[n], 6));
    set_field(low, kActOutputScale, scales[n]);
    if (max_shifts) {
      set_field(low, kActMaxValueShift, max_shifts[n]);
    }
    if (max_values) {
      // The 8-bit max value is split: bit 0 goes to the low word, bits 1-7 to the high word.
      set_field(low, kActMaxValueLow, max_values[n] & 1u);
      set_field(high, kActMaxValueHigh, max_values[n] >> 1);
    }
    set_field(high, kActBiasShift, bias_shifts[n]);
    set_field(high, kActBias, twos(biases[n], 8));
  }
  return words;
}

std::vector<uint32_t> format_hrc_lut_variables(const Dense& output_scales, const Dense& bias, const Dense& bias_shift,
                                               const Dense& output_shift, const Dense& activation_shift,
                                               const Dense& activation_scales) {
  const uint64_t filters = bias.size();
  const uint8_t* scales = per_filter<uint8_t>(output_scales, filters);
  const int8_t* biases = per_filter<int8_t>(bias, filters);
  const uint8_t* bias_shifts = per_filter<uint8_t>(bias_shift, filters);
  const int8_t* shifts = per_filter<int8_t>(output_shift, filters);
  const int8_t* act_shifts = per_filter<int8_t>(activation_shift, filters);
  const uint8_t* act_scales = per_filter<uint8_t>(activation_scales, filters);

  std::vector<uint32_t> words(2 * filters, 0);
  for (uint64_t n = 0; n < filters; ++n) {
    // Bits 0-3 of the bias shift fit by construction; bit 4 is the last one.
    check_unsigned_range(bias_shifts[n] >> 4, 1);
    check_signed_range(shifts[n], 6);
    check_signed_range(act_shifts[n], 6);
    uint32_t* low = &words[2 * n];
    uint32_t* high = low + 1;
    set_field(low, kLutOutputScale, scales[n]);
    set_field(low, kLutBias, twos(biases[n], 8));
    // The 5-bit bias shift is split the same way: bits 0-3 go in the low word, bit 4 in the high
    // word.
    set_field(low, kLutBiasShiftLow, bias_shifts[n] & 0xFu);
    set_field(high, kLutBiasShiftHigh, bias_shifts[n] >> 4);
    set_field(high, kLutOutputShift, twos(shifts[n], 6));
    set_field(high, kLutActivationShift, twos(act_shifts[n], 6));
    set_field(high, kLutActivationScale, act_scales[n]);
  }
  return words;
}

}  // namespace lumeq
