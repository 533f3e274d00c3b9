#pragma once

#include "mapping/memory_sizer.h"

namespace lumeq {
namespace wisp {

// The Wisp edition's sizes: only the four TNP-R memories of the chain that
// starts at the layer; no NP input, weight or external memory.
class MemorySizerImpl : public MemorySizer {
 public:
  uint32_t get_input_memory_size(const std::shared_ptr<Layer>& layer, const hw::Component& component,
                                 const std::shared_ptr<Layer>& first) const override;
  uint32_t get_weight_memory_size(const std::shared_ptr<Layer>& layer, const hw::Component& component) const override;
  uint32_t get_external_memory_size(const std::shared_ptr<Layer>& layer, const hw::Component& component,
                                    bool dual_output, bool several_passes) const override;
  uint32_t get_fsram_64b_memory_size(const std::shared_ptr<Layer>& layer) const override;
  uint32_t get_tsram_51b_memory_size(const std::shared_ptr<Layer>& layer) const override;
  uint32_t get_evsram_32b_memory_size(const std::shared_ptr<Layer>& layer) const override;
  uint32_t get_stsram_32b_memory_size(const std::shared_ptr<Layer>& layer) const override;
};

}  // namespace wisp
}  // namespace lumeq
