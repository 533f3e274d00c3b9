/*
 * Turns a layer and one of its hardware components into the bytes of memory that component needs.
 * Input and weight sizes dispatch first on the layer type, then on the component type, and give 0
 * when the component is not the kind that holds that memory, so only the matching NPs of a layer
 * add to it. External sizes dispatch on the component type alone. Word counts from the formatting
 * helpers become bytes through checked_bytes, so each answer is either exact or an exception.
 */
#include "v2/memory_sizer_impl.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "mapping/graph_utils.h"
#include "mapping/split_conv_layer.h"
#include "model/layer.h"
#include "v2/cnp_weights_formatting.h"
#include "v2/fnp_input_geometry.h"
#include "v2/fnp_memory_formatting.h"
#include "v2/hrc_input_conv2d_recording.h"
#include "v2/tnp_b_weights_formatting.h"

namespace lumeq {
namespace v2 {

namespace {

// Rounds up to a nonzero multiple: round_up(10, 4) is 12, and round_up(12, 4) stays 12.
uint64_t round_up(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// Sizes are answered in 32 bits: a larger one is refused rather than
// wrapped into a buffer too small for it.
uint32_t checked_bytes(uint64_t bytes) {
  if (bytes > UINT32_MAX) {
    throw std::runtime_error("Memory size of " + std::to_string(bytes) + " bytes exceeds 32 bits.");
  }
  return static_cast<uint32_t>(bytes);
}

// Bytes of n 100-bit weight words.
uint32_t w100_bytes(uint64_t n) { return checked_bytes((n * 100 + 7) / 8); }

// Each word is 4 bytes; the product is taken in 64 bits, so checked_bytes sees the true size
// before narrowing.
uint32_t bytes_of_words(uint64_t words) { return checked_bytes(words * 4); }

bool is_cnp(hw::Type type) { return type == hw::Type::CNP1 || type == hw::Type::CNP2; }

bool is_cnp_layer(LayerType type) {
  return type == LayerType::Conv2D || type == LayerType::DepthwiseConv2D || type == LayerType::Conv2DTranspose ||
         type == LayerType::DepthwiseConv2DTranspose;
}

bool is_tnp_b_layer(LayerType type) {
  return type == LayerType::BufferTempConv || type == LayerType::DepthwiseBufferTempConv;
}

bool has_no_np_memory(LayerType type) {
  switch (type) {
    case LayerType::Add:
    case LayerType::Concatenate:
    case LayerType::Dequantizer:
    case LayerType::StatefulRecurrent:
    case LayerType::Quantizer: return true;
    default: return false;
  }
}

[[noreturn]] void invalid_type() { throw std::invalid_argument("Invalid v2 layer type."); }

uint32_t param(const Layer& layer, const char* key) { return static_cast<uint32_t>(layer.params()->get(key)); }

// Channels are the third dimension of the first input; at() throws std::out_of_range for a layer
// with no input.
uint32_t input_channels(const Layer& layer) { return layer.input_dimensions().at(0)[2]; }

// Missing trailing dimensions count as 1, so a two-dimensional shape {10, 6} reads dimension 2 as
// 1.
uint64_t dim(const Shape& shape, size_t i) { return i < shape.size() ? shape[i] : 1; }

// The input part of an NP: its channels C and the width and height it reads.
struct NpInput {
  uint32_t channels;
  uint32_t width;
  uint32_t height;
};

// Channels come from the spatial partition, while width and height come from the input partition,
// so each piece is sized by its own share of the layer input.
NpInput np_input(const hw::Component& component) {
  if (!component.np_part) {
    throw std::invalid_argument("An NP component of the layer has no split part.");
  }
  const hw::NpPart& part = *component.np_part;
  return {static_cast<uint32_t>(dim(part.spatial_partition.shape, 2)),
          static_cast<uint32_t>(dim(part.input_partition.shape, 0)),
          static_cast<uint32_t>(dim(part.input_partition.shape, 1))};
}

// Frames a skip-DMA store keeps for a layer that is not a temporal buffer:
// two across passes, else enough to wait for the deepest consumer.
uint32_t skip_frames(const std::shared_ptr<Layer>& layer, bool multi_pass) {
  if (multi_pass) {
    return 2;
  }
  DepthMemo depths;
  const uint32_t depth = get_layer_depth(layer, &depths);
  const auto outbounds = layer->outbound_layers();
  if (outbounds.empty()) {
    return 3;
  }
  // The frame count is 3 plus the largest depth gap to a consumer: consumers at depths +1 and +4
  // give 7 frames.
  uint32_t largest = 0;
  for (const auto& outbound : outbounds) {
    largest = std::max(largest, static_cast<uint32_t>(get_layer_depth(outbound, &depths) - depth));
  }
  return 3 + largest;
}

uint32_t skip_store_bytes(const std::shared_ptr<Layer>& layer, bool dual_output_store, bool multi_pass) {
  const LayerType type = layer->params()->layer_type();
  // A temporal-buffer layer stores its input, not its output: each pixel's channels are packed
  // into 32-bit words, and fifo_size + 1 frames are kept. Example: 4 bits, 3 channels, 10x6 input
  // and fifo_size 2 give 1 word a pixel, 60 words a frame, 180 words and 720 bytes.
  if (is_tnp_b_layer(type)) {
    const Shape in = layer->input_dimensions().at(0);
    const uint64_t frame_words = (uint64_t{layer->input_bits()} * dim(in, 2) + 31) / 32 * dim(in, 0) * dim(in, 1);
    return bytes_of_words(frame_words * (param(*layer, "fifo_size") + 1));
  }
  // Other layers store their output, or their input when dual_output_store is set; a line of
  // dimension 0 is packed into words and repeated over dimensions 1 and 2. Example: 4 bits and
  // shape 10x6x8 give 2 words a line and 96 words a frame; with multi_pass, 2 frames take 768
  // bytes.
  const Shape shape = dual_output_store ? layer->input_dimensions().at(0) : layer->output_dimensions();
  const uint64_t bits = dual_output_store ? layer->input_bits() : layer->output_bits();
  const uint64_t frame_words = (bits * dim(shape, 0) + 31) / 32 * dim(shape, 1) * dim(shape, 2);
  return bytes_of_words(frame_words * skip_frames(layer, multi_pass));
}

}  // namespace

// Example: 4 bits, width 10, 3 channels and 5 rows: a 5-byte row pads to 8, three channels make
// 192 bits or 6 words, and 5 rows need 30 words.
uint64_t cnp_input_32b_size(uint8_t bits, uint32_t width, uint32_t channels, uint32_t rows) {
  const uint64_t row_container = round_up((uint64_t{bits} * width + 7) / 8, 4);
  return (row_container * channels * 8 + 31) / 32 * rows;
}

uint64_t tnp_b_input_32b_size(uint8_t bits, uint32_t width, uint32_t channels, uint32_t rows, uint32_t frames) {
  // Channels are rounded up to 4 before packing. Example: 4 bits, 3 channels, 2 rows and width 8
  // give 4x2x8x4 = 256 bits or 8 words, rounded to 64, and 3 frames need 192 words.
  const uint64_t frame = (round_up(channels, 4) * rows * width * bits + 31) / 32;
  return round_up(frame, 64) * frames;
}

uint32_t MemorySizerImpl::get_input_memory_size(const std::shared_ptr<Layer>& layer, const hw::Component& component,
                                                const std::shared_ptr<Layer>& first_layer) const {
  const LayerType type = layer->params()->layer_type();
  // An InputConv2D layer needs no NP input memory here; its HRC SRAM is counted by
  // get_weight_memory_size.
  if (has_no_np_memory(type) || type == LayerType::InputConv2D) {
    return 0;
  }
  if (type == LayerType::Dense1D) {
    // The first-layer case is chosen by pointer identity, so only the very object passed as
    // first_layer counts as first.
    return bytes_of_words(get_fnp_input_size(*layer, layer == first_layer));
  }
  if (is_cnp_layer(type)) {
    if (!is_cnp(component.type)) return 0;
    const NpInput in = np_input(component);
    return bytes_of_words(cnp_input_32b_size(layer->input_bits(), in.width, in.channels, in.height) +
                          get_add_pksram_shift(*layer));
  }
  if (is_tnp_b_layer(type)) {
    if (component.type != hw::Type::TNP_B) return 0;
    const NpInput in = np_input(component);
    return bytes_of_words(tnp_b_input_32b_size(layer->input_bits(), in.width, in.channels, in.height,
                                               param(*layer, "fifo_size") + 1));
  }
  invalid_type();
}

uint32_t MemorySizerImpl::get_weight_memory_size(const std::shared_ptr<Layer>& layer,
                                                 const hw::Component& component) const {
  const Layer& l = *layer;
  const LayerType type = l.params()->layer_type();
  const uint32_t filters = component.filters();
  switch (type) {
    case LayerType::InputConv2D: return bytes_of_words(get_hrc_sram_size(l));
    case LayerType::Conv2D:
    case LayerType::Conv2DTranspose:
      if (!is_cnp(component.type)) return 0;
      return w100_bytes(conv2d_cnp_formatted_weight_100b_size(param(l, "kernel_size"), filters, input_channels(l),
                                                              static_cast<uint8_t>(param(l, "weights_bits"))));
    case LayerType::DepthwiseConv2D:
    case LayerType::DepthwiseConv2DTranspose:
      if (!is_cnp(component.type)) return 0;
      return w100_bytes(
          dwc_ch_cont_100b_size(param(l, "kernel_size"), filters, static_cast<uint8_t>(param(l, "weights_bits"))));
    case LayerType::BufferTempConv:
      if (component.type != hw::Type::TNP_B) return 0;
      return w100_bytes(buffer_temp_conv_tnp_formatted_weight_100b_size(param(l, "fifo_size"), filters,
                                                                        input_channels(l)));
    case LayerType::DepthwiseBufferTempConv:
      if (component.type != hw::Type::TNP_B) return 0;
      return w100_bytes(depthwise_buffer_temp_conv_tnp_formatted_weight_100b_size(param(l, "fifo_size"), filters));
    case LayerType::Dense1D:
      // A Dense1D layer's weights count here only on an FNP3; on an FNP2 the same size is reported
      // by get_external_memory_size.
      return component.type == hw::Type::FNP3 ? bytes_of_words(get_fnp_sram_size(l)) : 0;
    default:
      // The types listed in has_no_np_memory give 0; any other unlisted type throws.
      if (has_no_np_memory(type)) return 0;
      invalid_type();
  }
}

uint32_t MemorySizerImpl::get_external_memory_size(const std::shared_ptr<Layer>& layer,
                                                   const hw::Component& component, bool dual_output_store,
                                                   bool multi_pass) const {
  // Every other component type, including the NPs sized by the other methods, needs no external
  // memory.
  switch (component.type) {
    case hw::Type::FNP2: return bytes_of_words(get_fnp_sram_size(*layer));
    case hw::Type::SKIP_DMA_STORE: return skip_store_bytes(layer, dual_output_store, multi_pass);
    default: return 0;
  }
}

// The Wisp edition's TNP-R memories: none on this generation.
uint32_t MemorySizerImpl::get_fsram_64b_memory_size(const std::shared_ptr<Layer>&) const { return 0; }
uint32_t MemorySizerImpl::get_tsram_51b_memory_size(const std::shared_ptr<Layer>&) const { return 0; }
uint32_t MemorySizerImpl::get_evsram_32b_memory_size(const std::shared_ptr<Layer>&) const { return 0; }
uint32_t MemorySizerImpl::get_stsram_32b_memory_size(const std::shared_ptr<Layer>&) const { return 0; }

}  // namespace v2
}  // namespace lumeq
