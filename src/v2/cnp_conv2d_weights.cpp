// Ordinary-convolution weight images of a v2 CNP, at 8 and at 4 bits.
#include <stdexcept>

#include "v2/cnp_weights_formatting.h"
#include "v2/weight_words.h"

namespace lumeq {
namespace v2 {

namespace {

// The 8-bit layout of one kernel size. A group of `group_filters` filters
// takes `words_per_group` 32-bit words; inside it, kernel row y starts at
// byte y x `row_stride` and each filter writes its K weights of the row
// then zero bytes up to `filter_row_bytes`.
struct Conv8Format {
  uint32_t kernel;
  uint32_t group_filters;
  uint32_t filter_row_bytes;
  uint32_t row_stride;
  uint32_t words_per_group;
  uint32_t words_per_weight_word;  // 3: three-word form; 4: four-word form
};

// For every entry, words_per_group × 4 equals kernel × row_stride. For kernel 5, 60 × 4 = 240 = 5
// × 48: each filter row is 5 weights plus one zero byte, and 8 filters × 6 bytes fill the 48-byte
// stride.
constexpr Conv8Format kConv8Formats[] = {
    {1, 24, 1, 24, 6, 3}, {3, 8, 3, 24, 18, 3}, {4, 8, 4, 36, 36, 3}, {5, 8, 6, 48, 60, 3}, {7, 8, 16, 128, 224, 4},
};

// The 4-bit layout: groups of `group_filters` filters, each a fresh stream
// of `group_weight_words` weight words, halves filled to `half_capacity`.
struct Conv4Format {
  uint32_t kernel;
  uint32_t group_filters;
  uint32_t group_weight_words;
  uint32_t half_capacity;
};

// For kernel 7, each of the 7 rows takes three weight words (see the row rule in
// format_conv2d_4bit_weights), which gives the 21 weight words of a group.
constexpr Conv4Format kConv4Formats[] = {{1, 24, 1, 48}, {3, 8, 3, 48}, {5, 8, 8, 50}, {7, 8, 21, 50}};

template <typename Format, size_t N>
const Format& find_format(const Format (&formats)[N], uint32_t kernel, const char* message) {
  for (const Format& f : formats) {
    if (f.kernel == kernel) {
      return f;
    }
  }
  throw std::runtime_error(message);
}

const char* const kChContMessage = "ch_cont_size: Unexpected kernel size.";
const char* const kFormatMessage = "cnp_weight_format: Unexpected kernel size.";
const char* const kUnsupported4BitMessage = "Unsupported kernel size.";

// Weight words per channel: the group's 32-bit words divided by the words per weight word, times
// the number of groups. Kernel 3 with 20 filters gives 18 / 3 = 6 per group × 3 groups = 18.
uint64_t ch_cont_8bit(const Conv8Format& f, uint32_t filters) {
  return uint64_t{f.words_per_group / f.words_per_weight_word} * ceil_div64(filters, f.group_filters);
}

// Kernel 5 with 20 filters gives 8 weight words × 3 groups = 24.
uint64_t ch_cont_4bit(const Conv4Format& f, uint32_t filters) {
  return uint64_t{f.group_weight_words} * ceil_div64(filters, f.group_filters);
}

uint64_t formatted_8bit_32b_size(const Conv8Format& f, uint32_t filters, uint32_t channels) {
  // Kernel 3, 20 filters and 16 channels give 18 × 3 × 16 = 864 words before pad_for_xl.
  return pad_for_xl(ch_cont_8bit(f, filters) * f.words_per_weight_word * channels);
}

// Places weight byte `byte` of a group's stream: directly in the
// three-word form, as bits 8x.. of the 16-byte unit's weight word in the
// four-word form.
void put_group_byte(std::vector<uint32_t>* image, const Conv8Format& f, uint64_t group_word, uint64_t byte,
                    uint8_t value) {
  if (f.words_per_weight_word == 3) {
    put_byte(image, group_word * 4 + byte, value);
    return;
  }
  // In the four-word form a weight word is stored as two 50-bit halves, and the loop splits a byte
  // that crosses the boundary. Byte 6 starts at bit 48, so 2 bits go to bits 48-49 of the first
  // half and the other 6 bits to bits 0-5 of the second half.
  const uint64_t weight_word = group_word / 4 + byte / 16;
  const uint32_t bit = 8 * static_cast<uint32_t>(byte % 16);
  for (uint32_t done = 0; done < 8;) {
    const uint32_t b = bit + done;
    const uint32_t in_half = std::min<uint32_t>(8 - done, 50 - b % 50);
    put_half_bits(image, 2 * weight_word + b / 50, b % 50, uint32_t{value} >> done, in_half);
    done += in_half;
  }
}

}  // namespace

uint32_t conv2d_8bit_ch_cont_100b_size(uint32_t kernel_size, uint32_t filters) {
  return narrow_size(ch_cont_8bit(find_format(kConv8Formats, kernel_size, kChContMessage), filters));
}

uint32_t conv2d_4bit_ch_cont_100b_size(uint32_t kernel_size, uint32_t filters) {
  return narrow_size(ch_cont_4bit(find_format(kConv4Formats, kernel_size, kUnsupported4BitMessage), filters));
}

// Any width other than 8 uses the 4-bit table.
uint32_t conv2d_ch_cont_100b_size(uint32_t kernel_size, uint32_t filters, uint8_t weights_bits) {
  return weights_bits == 8 ? conv2d_8bit_ch_cont_100b_size(kernel_size, filters)
                           : conv2d_4bit_ch_cont_100b_size(kernel_size, filters);
}

uint32_t conv2d_cnp_formatted_4bit_weight_100b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels) {
  return narrow_size(uint64_t{conv2d_4bit_ch_cont_100b_size(kernel_size, filters)} * channels);
}

uint32_t conv2d_cnp_formatted_weight_100b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels,
                                               uint8_t weights_bits) {
  if (weights_bits != 8) {
    return conv2d_cnp_formatted_4bit_weight_100b_size(kernel_size, filters, channels);
  }
  return narrow_size(uint64_t{conv2d_8bit_ch_cont_100b_size(kernel_size, filters)} * channels);
}

uint32_t conv2d_cnp_formatted_4bit_weight_32b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels) {
  // Each weight word counts as four 32-bit words of the 4-bit image, the same factor
  // format_conv2d_4bit_weights uses for its container.
  return narrow_size(uint64_t{conv2d_cnp_formatted_4bit_weight_100b_size(kernel_size, filters, channels)} * 4);
}

uint32_t conv2d_cnp_formatted_weight_32b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels,
                                              uint8_t weights_bits) {
  if (weights_bits != 8) {
    return conv2d_cnp_formatted_4bit_weight_32b_size(kernel_size, filters, channels);
  }
  // Only the 8-bit size goes through pad_for_xl.
  return narrow_size(
      formatted_8bit_32b_size(find_format(kConv8Formats, kernel_size, kChContMessage), filters, channels));
}

// 4-bit weights go to Weights0 for every kernel. 8-bit weights go to Weights1 for the three-word
// kernels 1, 3, 4 and 5, and to Weights0 for kernel 7.
dma::Target conv2d_dma_target(uint32_t kernel_size, uint8_t weights_bits) {
  if (weights_bits == 4) {
    return dma::Target::Weights0;
  }
  const Conv8Format& f = find_format(kConv8Formats, kernel_size, kFormatMessage);
  return f.words_per_weight_word == 3 ? dma::Target::Weights1 : dma::Target::Weights0;
}

std::vector<uint32_t> format_conv2d_cnp_weights(const Dense& weights, uint32_t first_filter, uint32_t filters,
                                                uint8_t weights_bits) {
  if (weights_bits != 8) {
    return format_conv2d_4bit_weights(weights, first_filter, filters);
  }
  const WeightsTensor w(weights, first_filter, filters);
  const Conv8Format& f = find_format(kConv8Formats, w.kernel(), kChContMessage);
  // Bytes never written, such as the zero byte after each 5-weight row, stay zero from this fill.
  std::vector<uint32_t> image(formatted_8bit_32b_size(f, filters, w.channels()), 0);
  const uint64_t container_words = ch_cont_8bit(f, filters) * f.words_per_weight_word;
  const uint32_t k = w.kernel();
  for (uint32_t c = 0; c < w.channels(); ++c) {
    for (uint32_t i = 0; i < filters; ++i) {
      // Filter i goes to group i / group_filters, slot i % group_filters. For kernel 3 with 20
      // filters a channel spans 6 × 3 × 3 = 54 words. Filter 10 is group 1, slot 2, at group word
      // 18 of channel 0.
      const uint64_t group_word = c * container_words + uint64_t{i / f.group_filters} * f.words_per_group;
      const uint32_t slot = i % f.group_filters;
      for (uint32_t y = 0; y < k; ++y) {
        // Weight (1, 2) of that filter is at byte 2 × 24 + 2 × 3 + 1 = 55 of its group.
        const uint64_t row_byte = uint64_t{y} * f.row_stride + uint64_t{slot} * f.filter_row_bytes;
        for (uint32_t x = 0; x < k; ++x) {
          const auto value = static_cast<uint8_t>(w.at(x, y, c, first_filter + i));
          put_group_byte(&image, f, group_word, row_byte + x, value);
        }
      }
    }
  }
  return image;
}

std::vector<uint32_t> format_conv2d_4bit_weights(const Dense& weights, uint32_t first_filter, uint32_t filters) {
  const WeightsTensor w(weights, first_filter, filters);
  const Conv4Format& f = find_format(kConv4Formats, w.kernel(), kUnsupported4BitMessage);
  const uint64_t container_words = 4 * ch_cont_4bit(f, filters);
  std::vector<uint32_t> image(container_words * w.channels(), 0);
  const uint32_t k = w.kernel();
  const uint32_t groups = static_cast<uint32_t>(ceil_div64(filters, f.group_filters));
  for (uint32_t c = 0; c < w.channels(); ++c) {
    for (uint32_t g = 0; g < groups; ++g) {
      // Each (channel, group) pair opens its own stream at its own offset, so two groups never
      // share a weight word.
      HalfStream stream(&image, c * container_words + uint64_t{g} * 4 * f.group_weight_words, f.half_capacity);
      for (uint32_t y = 0; y < k; ++y) {
        bool moved = false;
        for (uint32_t slot = 0; slot < f.group_filters; ++slot) {
          const uint32_t i = g * f.group_filters + slot;
          for (uint32_t x = 0; x < k; ++x) {
            // Slots past `filters` in the last group are written as zero nibbles; real weights
            // keep only their low 4 bits.
            const uint32_t nibble = i < filters ? static_cast<uint8_t>(w.at(x, y, c, first_filter + i)) & 0xFu : 0u;
            stream.put(nibble, 4);
          }
          // A 7x7 row takes three weight words: slots 0-2, 3-5 and 6-7.
          moved = k == 7 && (slot + 1) % 3 == 0;
          if (moved) {
            stream.next_weight_word();
          }
        }
        // After slot 7 the last slot has not moved, so this moves once more. Every 7x7 row
        // therefore starts on a fresh weight word; rows of other kernels run on in the same
        // stream.
        if (k == 7 && !moved) {
          stream.next_weight_word();
        }
      }
    }
  }
  return image;
}

}  // namespace v2
}  // namespace lumeq
