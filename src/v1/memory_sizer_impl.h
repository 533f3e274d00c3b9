// The memory a first-generation layer needs on one component: bytes of NP
// input memory, NP weight memory and external memory (an FNP2's neuron
// memory). The first generation has no TNP-R memories.
#pragma once

#include <memory>

#include "mapping/memory_sizer.h"

namespace lumeq {
namespace v1 {

class MemorySizerImpl : public MemorySizer {
 public:
  // Throw std::invalid_argument "Invalid v1 layer type." for a layer that
  // is neither an NP layer of this generation nor Add, Dequantizer or
  // Quantizer (which need nothing).
  uint32_t get_input_memory_size(const std::shared_ptr<Layer>& layer, const hw::Component& component,
                                 const std::shared_ptr<Layer>& first) const override;
  uint32_t get_weight_memory_size(const std::shared_ptr<Layer>& layer, const hw::Component& component) const override;
  // 4 x the layer's FNP SRAM words on an FNP2, else 0.
  uint32_t get_external_memory_size(const std::shared_ptr<Layer>& layer, const hw::Component& component,
                                    bool dual_output, bool several_passes) const override;
  // Always 0.
  uint32_t get_fsram_64b_memory_size(const std::shared_ptr<Layer>& layer) const override;
  uint32_t get_tsram_51b_memory_size(const std::shared_ptr<Layer>& layer) const override;
  uint32_t get_evsram_32b_memory_size(const std::shared_ptr<Layer>& layer) const override;
  uint32_t get_stsram_32b_memory_size(const std::shared_ptr<Layer>& layer) const override;
};

}  // namespace v1
}  // namespace lumeq
