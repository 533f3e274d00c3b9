// Depthwise-convolution weight images of a v2 CNP, at 8 and at 4 bits.
#include <stdexcept>

#include "program/register_field.h"
#include "v2/cnp_weights_formatting.h"
#include "v2/weight_words.h"

namespace lumeq {
namespace v2 {

namespace {

// The 8-bit layout of one kernel size, always in the three-word form: each
// kernel row takes `row_bytes` bytes, weight x at byte `x_byte[x]` of the
// row; channel i starts at byte i x `channel_stride`, and `weight_words`
// weight words are counted per channel. The stride is its own column, not
// K x row_bytes: at K = 3 a channel owns a whole 12-byte weight word though
// its rows fill only 9 bytes, and at K = 5 consecutive channels share a word.
struct Dwc8Format {
  uint32_t kernel;
  uint32_t row_bytes;
  uint8_t x_byte[7];
  uint32_t channel_stride;
  uint32_t weight_words;
};

constexpr Dwc8Format kDwc8Formats[] = {
    {3, 3, {0, 1, 2}, 12, 1},
    {4, 6, {0, 1, 2, 3}, 24, 2},
    {5, 6, {0, 1, 2, 3, 4}, 30, 3},
    {7, 12, {0, 1, 2, 3, 6, 7, 8}, 84, 7},
};

// The 4-bit layout: each channel starts a half and takes `halves` halves
// of 50 bits.
struct Dwc4Format {
  int32_t kernel;
  uint32_t halves;
};

constexpr Dwc4Format kDwc4Formats[] = {{3, 1}, {5, 3}, {7, 7}};
constexpr uint32_t kHalfBits = 50;

const Dwc8Format& dwc8_format(uint32_t kernel, const char* message) {
  for (const Dwc8Format& f : kDwc8Formats) {
    if (f.kernel == kernel) {
      return f;
    }
  }
  throw std::runtime_error(message);
}

const Dwc4Format& dwc4_format(int64_t kernel) {
  for (const Dwc4Format& f : kDwc4Formats) {
    if (f.kernel == kernel) {
      return f;
    }
  }
  throw std::runtime_error("Invalid kernel size.");
}

const char* const kChContMessage = "ch_cont_size: Unexpected kernel size.";

uint64_t formatted_8bit_32b_size(const Dwc8Format& f, uint32_t channels) {
  return pad_for_xl(uint64_t{3} * f.weight_words * channels);
}

}  // namespace

uint32_t dwc_4bit_ch_cont_100b_size(uint32_t kernel_size, uint32_t channels) {
  return narrow_size(ceil_div64(uint64_t{dwc4_format(kernel_size).halves} * channels, 2));
}

uint32_t dwc_ch_cont_100b_size(uint32_t kernel_size, uint32_t channels, uint8_t weights_bits) {
  if (weights_bits != 8) {
    return dwc_4bit_ch_cont_100b_size(kernel_size, channels);
  }
  return narrow_size(uint64_t{dwc8_format(kernel_size, kChContMessage).weight_words} * channels);
}

uint32_t dwc_cnp_formatted_4bit_weight_32b_size(int32_t kernel_size, uint32_t channels) {
  return narrow_size(ceil_div64(uint64_t{2} * dwc4_format(kernel_size).halves * channels, 16) * 16);
}

uint32_t dwc_cnp_formatted_weight_32b_size(uint32_t kernel_size, uint32_t channels, uint8_t weights_bits) {
  if (weights_bits != 8) {
    return dwc_cnp_formatted_4bit_weight_32b_size(static_cast<int32_t>(kernel_size), channels);
  }
  return narrow_size(formatted_8bit_32b_size(dwc8_format(kernel_size, kChContMessage), channels));
}

dma::Target dwc_dma_target(uint32_t kernel_size, uint8_t weights_bits) {
  if (weights_bits == 4) {
    return dma::Target::Weights0;
  }
  dwc8_format(kernel_size, "cnp_weight_format: Unexpected kernel size.");
  return dma::Target::Weights1;
}

std::vector<uint32_t> format_depthwise_conv_cnp_weights(const Dense& weights, uint32_t first_channel,
                                                        uint32_t channels, uint8_t weights_bits) {
  if (weights_bits != 8) {
    return format_depthwise_conv_cnp_4bit_weights(weights, first_channel, channels);
  }
  const WeightsTensor w(weights, first_channel, channels);
  const Dwc8Format& f = dwc8_format(w.kernel(), kChContMessage);
  std::vector<uint32_t> image(formatted_8bit_32b_size(f, channels), 0);
  const uint32_t k = w.kernel();
  for (uint32_t i = 0; i < channels; ++i) {
    for (uint32_t y = 0; y < k; ++y) {
      const uint64_t row = uint64_t{i} * f.channel_stride + uint64_t{y} * f.row_bytes;
      for (uint32_t x = 0; x < k; ++x) {
        put_byte(&image, row + f.x_byte[x], static_cast<uint8_t>(w.at(x, y, 0, first_channel + i)));
      }
    }
  }
  return image;
}

std::vector<uint32_t> format_depthwise_conv_cnp_4bit_weights(const Dense& weights, uint32_t first_channel,
                                                             uint32_t channels) {
  const WeightsTensor w(weights, first_channel, channels);
  const Dwc4Format& f = dwc4_format(w.kernel());
  std::vector<uint32_t> image(uint64_t{2} * f.halves * channels, 0);
  const uint32_t k = w.kernel();
  HalfStream stream(&image, 0, kHalfBits);
  for (uint32_t i = 0; i < channels; ++i) {
    for (uint32_t y = 0; y < k; ++y) {
      // Rows never straddle two halves.
      if (4 * k + stream.position() > kHalfBits) {
        stream.next_half();
      }
      for (uint32_t x = 0; x < k; ++x) {
        const int8_t value = w.at(x, y, 0, first_channel + i);
        check_signed_range(value, 4);
        stream.put(static_cast<uint8_t>(value) & 0xFu, 4);
      }
    }
    if (4 * k * k + stream.position() > kHalfBits) {
      stream.next_half();
    }
  }
  return image;
}

}  // namespace v2
}  // namespace lumeq
