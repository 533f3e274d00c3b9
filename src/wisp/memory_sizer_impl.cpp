/*
 * Reports memory sizes for Wisp layers. The NP input, weight and external memories are always 0.
 * The four TNP-R memory sizes are forwarded to the tnp_r_memory_size functions for the given
 * layer.
 */
#include "wisp/memory_sizer_impl.h"

#include "wisp/tnp_r_memory_size.h"

namespace lumeq {
namespace wisp {

uint32_t MemorySizerImpl::get_input_memory_size(const std::shared_ptr<Layer>&, const hw::Component&,
                                                const std::shared_ptr<Layer>&) const {
  return 0;
}

uint32_t MemorySizerImpl::get_weight_memory_size(const std::shared_ptr<Layer>&, const hw::Component&) const {
  return 0;
}

uint32_t MemorySizerImpl::get_external_memory_size(const std::shared_ptr<Layer>&, const hw::Component&, bool,
                                                   bool) const {
  return 0;
}

uint32_t MemorySizerImpl::get_fsram_64b_memory_size(const std::shared_ptr<Layer>& layer) const {
  // Dereferences the pointer, so the layer must not be null; the same holds for the three sizers
  // below.
  return get_tnpr_fsram_64b_size(*layer);
}

uint32_t MemorySizerImpl::get_tsram_51b_memory_size(const std::shared_ptr<Layer>& layer) const {
  return get_tnpr_tsram_51b_size(*layer);
}

uint32_t MemorySizerImpl::get_evsram_32b_memory_size(const std::shared_ptr<Layer>& layer) const {
  return get_tnpr_evsram_32b_size(*layer);
}

uint32_t MemorySizerImpl::get_stsram_32b_memory_size(const std::shared_ptr<Layer>& layer) const {
  return get_tnpr_stsram_32b_size(*layer);
}

}  // namespace wisp
}  // namespace lumeq
