/*
 * Answers the memory sizer's questions for first-generation layers by switching on the layer type
 * and turning word counts from the HRC, FNP and CNP helpers into bytes. Add, Dequantizer and
 * Quantizer need no memory; any other type outside the NP layers throws.
 */
#include "v1/memory_sizer_impl.h"

#include <stdexcept>

#include "layers/has_geometry.h"
#include "model/layer.h"
#include "v1/cnp_memory_fit.h"
#include "v1/fnp_recording.h"
#include "v1/hrc_recording.h"

namespace lumeq {
namespace v1 {
namespace {

constexpr uint32_t kWordBytes = 4;
constexpr uint32_t kWeightRowBits = 50;  // two weight words fill one CNP weight row

[[noreturn]] void invalid_layer_type() { throw std::invalid_argument("Invalid v1 layer type."); }

bool needs_no_memory(LayerType type) {
  return type == LayerType::Add || type == LayerType::Dequantizer || type == LayerType::Quantizer;
}

uint32_t cnp_input_bytes(const Layer& layer, const hw::Component& component) {
  // The reads and reference casts below only validate: a missing parameter throws from get, and a
  // layer lacking the conv or pool interface throws std::bad_cast.
  const LayerParams& params = *layer.params();
  (void)params.get("kernel_width");  // both must exist
  (void)params.get("stride_x");
  (void)dynamic_cast<const HasConvParams&>(layer);
  (void)dynamic_cast<const HasPoolParams&>(layer);
  if (!component.np_part) {
    throw std::invalid_argument("A CNP component needs its part of the input.");
  }
  // The channel container size follows from the input width and bit depth; the SRAM words then
  // scale with the part's channels and rows.
  const uint32_t container =
      get_cnp_channel_container_size(layer.input_dimensions().front()[0], layer.input_bits());
  const hw::NpPart& part = *component.np_part;
  return kWordBytes *
         get_cnp_input_sram_size(container, part.spatial_partition.shape[2], part.input_partition.shape[1]);
}

}  // namespace

uint32_t MemorySizerImpl::get_input_memory_size(const std::shared_ptr<Layer>& layer, const hw::Component& component,
                                                const std::shared_ptr<Layer>&) const {
  const LayerType type = layer->params()->layer_type();
  switch (type) {
    // InputConvolutional runs on the HRC and is given no NP input memory.
    case LayerType::InputConvolutional:
      return 0;
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional:
      return cnp_input_bytes(*layer, component);
    case LayerType::FullyConnected:
      return kWordBytes * get_fnp_input_size(*layer);
    default:
      if (needs_no_memory(type)) {
        return 0;
      }
      // invalid_layer_type never returns, so no value is needed after it.
      invalid_layer_type();
  }
}

uint32_t MemorySizerImpl::get_weight_memory_size(const std::shared_ptr<Layer>& layer,
                                                 const hw::Component& component) const {
  const LayerType type = layer->params()->layer_type();
  switch (type) {
    case LayerType::InputConvolutional:
      return kWordBytes * get_hrc_sram_size(*layer);
    case LayerType::FullyConnected:
      // Only an FNP3 keeps its neuron memory here; an FNP2's is counted by
      // get_external_memory_size instead.
      return component.type == hw::Type::FNP3 ? kWordBytes * get_fnp_sram_size(*layer) : 0;
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional:
      // Two weight words fill one 50-bit row, rounded up to bytes: 10 weight words make 5 rows,
      // 250 bits, and (250 + 7) / 8 = 32 bytes.
      return (get_weights_size(*layer, component.filters()) / 2 * kWeightRowBits + 7) / 8;
    default:
      if (needs_no_memory(type)) {
        return 0;
      }
      invalid_layer_type();
  }
}

uint32_t MemorySizerImpl::get_external_memory_size(const std::shared_ptr<Layer>& layer,
                                                   const hw::Component& component, bool, bool) const {
  return component.type == hw::Type::FNP2 ? kWordBytes * get_fnp_sram_size(*layer) : 0;
}

uint32_t MemorySizerImpl::get_fsram_64b_memory_size(const std::shared_ptr<Layer>&) const { return 0; }
uint32_t MemorySizerImpl::get_tsram_51b_memory_size(const std::shared_ptr<Layer>&) const { return 0; }
uint32_t MemorySizerImpl::get_evsram_32b_memory_size(const std::shared_ptr<Layer>&) const { return 0; }
uint32_t MemorySizerImpl::get_stsram_32b_memory_size(const std::shared_ptr<Layer>&) const { return 0; }

}  // namespace v1
}  // namespace lumeq
