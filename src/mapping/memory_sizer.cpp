/*
 * Gathers a layer's memory needs on one component into a MemoryInfo by calling the generation's
 * virtual sizers one after another. Only the input, weight and external sizes depend on the
 * component, and `first`, `dual_output` and `several_passes` are passed straight through.
 */
#include "mapping/memory_sizer.h"

namespace lumeq {

MemoryInfo MemorySizer::get_memory_info(const std::shared_ptr<Layer>& layer, const hw::Component& component,
                                        const std::shared_ptr<Layer>& first, bool dual_output,
                                        bool several_passes) const {
  MemoryInfo info;
  info.input_size = get_input_memory_size(layer, component, first);
  info.weight_size = get_weight_memory_size(layer, component);
  info.external_size = get_external_memory_size(layer, component, dual_output, several_passes);
  info.stsram_32b_size = get_stsram_32b_memory_size(layer);
  info.fsram_64b_size = get_fsram_64b_memory_size(layer);
  info.tsram_51b_size = get_tsram_51b_memory_size(layer);
  info.evsram_32b_size = get_evsram_32b_memory_size(layer);
  return info;
}

}  // namespace lumeq
