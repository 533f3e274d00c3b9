// Descriptors the host writes for the configuration and input DMA engines.
#pragma once

#include <cstdint>
#include <vector>

#include "device/dma_engine.h"
#include "device/memory_mgr.h"
#include "model/shape.h"

namespace lumeq {
namespace dma {

// Eight words: send `words` words from `address` into the mesh (write), or
// send the configuration header at `address` and receive the answer at
// `reply_address` (read). Panics with the overflow message when `words`
// exceeds 16 bits.
std::vector<uint32_t> format_config_desc(bool write, uint32_t address, uint32_t reply_address, uint32_t words);

// The 16-word dense descriptor when `engine` is a dma::Hrc, else the 8-word
// event descriptor. A value too wide for its field panics with the overflow
// message.
std::vector<uint32_t> format_input_desc(const Input& engine, uint32_t job_id, uint32_t input_address,
                                        uint32_t input_words, uint32_t output_address, uint32_t label,
                                        const Shape& input_shape, uint32_t window_width, uint32_t window_height);

// The largest number of events in one DMA event buffer.
uint32_t max_dma_events();

// Allocates the descriptor memory of `engine` for `count` descriptors (at
// most 254) and returns its device address.
uint32_t alloc_dma_descriptors(Engine* engine, MemoryMgr* memory, uint32_t count);

}  // namespace dma
}  // namespace lumeq
