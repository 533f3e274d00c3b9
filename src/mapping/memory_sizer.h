#pragma once

#include <cstdint>
#include <memory>

#include "mapping/hw_component.h"
#include "mapping/memory_info.h"

namespace lumeq {

class Layer;

// How much memory a layer needs on a component, for one IP generation.
class MemorySizer {
 public:
  MemorySizer() = default;
  MemorySizer(const MemorySizer&) = delete;
  MemorySizer& operator=(const MemorySizer&) = delete;
  virtual ~MemorySizer() = default;

  // Bytes of NP input memory; `first` is the first layer of the sequence's
  // first pass.
  virtual uint32_t get_input_memory_size(const std::shared_ptr<Layer>& layer, const hw::Component& component,
                                         const std::shared_ptr<Layer>& first) const = 0;
  // Bytes of NP weight memory.
  virtual uint32_t get_weight_memory_size(const std::shared_ptr<Layer>& layer,
                                          const hw::Component& component) const = 0;
  // Bytes outside the NP (FNP2 weights, skip-connection frame buffers).
  virtual uint32_t get_external_memory_size(const std::shared_ptr<Layer>& layer, const hw::Component& component,
                                            bool dual_output, bool several_passes) const = 0;
  // TNP-R memories, in their own word sizes.
  virtual uint32_t get_fsram_64b_memory_size(const std::shared_ptr<Layer>& layer) const = 0;
  virtual uint32_t get_tsram_51b_memory_size(const std::shared_ptr<Layer>& layer) const = 0;
  virtual uint32_t get_evsram_32b_memory_size(const std::shared_ptr<Layer>& layer) const = 0;
  virtual uint32_t get_stsram_32b_memory_size(const std::shared_ptr<Layer>& layer) const = 0;

  // Every size above gathered, asked in the order input, weight, external,
  // STSRAM, FSRAM, TSRAM, EVSRAM.
  MemoryInfo get_memory_info(const std::shared_ptr<Layer>& layer, const hw::Component& component,
                             const std::shared_ptr<Layer>& first, bool dual_output, bool several_passes) const;
};

}  // namespace lumeq
