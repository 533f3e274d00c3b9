/*
 * Sizes CNP inputs and weights in words and compares them with the hardware memory limits. Input
 * sizes build on a per-channel row container in bytes, padded to whole 32-bit words per row.
 * Weight sizes dispatch on layer type to the formatting module's sizing functions, and are rounded
 * up to 16 where the DMA block needs the XL header.
 */
#include "v1/cnp_memory_fit.h"

#include <stdexcept>

#include "program/dma_config_ops.h"
#include "v1/cnp_weights_formatting.h"

namespace lumeq {
namespace v1 {
namespace {

// Largest weight words per input channel / 4 of a standard convolution.
constexpr uint32_t kMaxChannelWordsBy4 = 1023;

// Shared by both layer-type switches, so an unknown type fails the same way in each.
[[noreturn]] void unexpected_layer() { throw std::invalid_argument("Unexpected layer type for CNP"); }

uint32_t input_sram_size(uint32_t height, uint32_t width, uint32_t channels, uint8_t bits) {
  return get_cnp_input_sram_size(get_cnp_channel_container_size(width, bits), channels, height);
}

// Channels are the third dimension of the first input.
uint32_t input_channels(const Layer& layer) { return layer.input_dimensions().front()[2]; }

}  // namespace

// Rounds bits up to whole bytes: 10 wide at 4 bits is (40+7)/8 = 5 bytes.
uint32_t get_cnp_channel_container_size(uint32_t width, uint8_t bits) { return (width * bits + 7) / 8; }

uint32_t get_cnp_input_sram_size(uint32_t container, uint32_t channels, uint32_t height) {
  // Each row is padded to 32-bit words: 5 bytes times 3 channels is 120 bits, and (120+31)/32 = 4
  // words per row, then multiplied by the height.
  return height * ((container * channels * 8 + 31) / 32);
}

bool is_cnp_input_fit_single_buffer(const HardwareConstraints& constraints, uint32_t height, uint32_t width,
                                    uint32_t channels, uint8_t bits) {
  return input_sram_size(height, width, channels, bits) <= constraints.input_sram_single_buffer_words;
}

bool is_cnp_input_fit_dual_buffer(const HardwareConstraints& constraints, uint32_t height, uint32_t width,
                                  uint32_t channels, uint8_t bits) {
  return input_sram_size(height, width, channels, bits) <= constraints.input_sram_dual_buffer_words;
}

uint32_t get_weights_size(const Layer& layer, uint32_t filters) {
  const uint32_t channels = input_channels(layer);
  const LayerParams& params = *layer.params();
  uint32_t words = 0;
  switch (params.layer_type()) {
    case LayerType::Convolutional:
      words = get_std_cnp_sram_size(params.get("kernel_width"), channels, filters, params.get("weights_bits"));
      break;
    case LayerType::SeparableConvolutional:
      words = get_sep_cnp_sram_size(params.get("kernel_width"), channels, filters, params.get("weights_bits"));
      break;
    default: unexpected_layer();
  }
  if (dma::config_block_size_needs_xl(words)) {
    // Rounds up to a multiple of 16, so 1000 becomes 1008, but leaves the count as it is when
    // words + 15 would wrap around.
    words = words + 15 < words ? words : (words + 15) / 16 * 16;
  }
  return words;
}

bool check_weights_size_fit_cnp(const HardwareConstraints& constraints, const Layer& layer, uint32_t filters) {
  const uint32_t words = get_weights_size(layer, filters);
  const uint32_t channels = input_channels(layer);
  switch (layer.params()->layer_type()) {
    case LayerType::Convolutional:
      // Words per input channel, divided by 4, must stay within 1023: 9000 words over 2 channels
      // give 1125 and fail.
      if (words / channels / 4 > kMaxChannelWordsBy4) {
        return false;
      }
      // Half the word count is what must fit cnp_weight_words.
      return words / 2 <= constraints.cnp_weight_words;
    case LayerType::SeparableConvolutional: return words / 2 <= constraints.cnp_weight_words;
    default: unexpected_layer();
  }
}

NpSplitParamsInterface cnp_np_split_params(const LayerParams& params) {
  const auto kernel_width = static_cast<uint32_t>(params.get("kernel_width"));
  const auto kernel_height = static_cast<uint32_t>(params.get("kernel_height"));
  NpSplitParamsInterface split;
  split.pool_type = static_cast<uint32_t>(params.get("pool_type"));
  split.pool_width = static_cast<uint32_t>(params.get("pooling_width"));
  split.pool_height = static_cast<uint32_t>(params.get("pooling_height"));
  split.filters = static_cast<uint32_t>(params.get("filters"));
  // Margins are half the kernel, rounded down: a 3-wide kernel gives 1 on each side, a 7-wide one
  // gives 3.
  split.margin_left = split.margin_right = kernel_width / 2;
  split.margin_top = split.margin_bottom = kernel_height / 2;
  return split;
}

}  // namespace v1
}  // namespace lumeq
