#pragma once

#include "mapping/memory_sizer.h"

namespace lumeq {
namespace v2 {

// 32-bit words of NP input memory that a piece of a layer input takes: on a
// CNP, rows of channel lines, each line padded to a 32-bit word; on a TNP-B,
// `frames` packed frames, each rounded up to 64 words. The memory sizer and
// the input-fit queries of the checker share them.
uint64_t cnp_input_32b_size(uint8_t bits, uint32_t width, uint32_t channels, uint32_t rows);
uint64_t tnp_b_input_32b_size(uint8_t bits, uint32_t width, uint32_t channels, uint32_t rows, uint32_t frames);

// The second generation's memory needs, in bytes: NP input and weight
// memory, external memory of FNP2 weights and skip-connection frame
// buffers. The Wisp edition's TNP-R memories are always 0.
class MemorySizerImpl : public MemorySizer {
 public:
  // Throw std::invalid_argument "Invalid v2 layer type." for a layer type
  // this generation does not map. Every size throws std::runtime_error when
  // it does not fit 32 bits.
  uint32_t get_input_memory_size(const std::shared_ptr<Layer>& layer, const hw::Component& component,
                                 const std::shared_ptr<Layer>& first_layer) const override;
  uint32_t get_weight_memory_size(const std::shared_ptr<Layer>& layer, const hw::Component& component) const override;
  uint32_t get_external_memory_size(const std::shared_ptr<Layer>& layer, const hw::Component& component,
                                    bool dual_output_store, bool multi_pass) const override;
  uint32_t get_fsram_64b_memory_size(const std::shared_ptr<Layer>& layer) const override;
  uint32_t get_tsram_51b_memory_size(const std::shared_ptr<Layer>& layer) const override;
  uint32_t get_evsram_32b_memory_size(const std::shared_ptr<Layer>& layer) const override;
  uint32_t get_stsram_32b_memory_size(const std::shared_ptr<Layer>& layer) const override;
};

}  // namespace v2
}  // namespace lumeq
