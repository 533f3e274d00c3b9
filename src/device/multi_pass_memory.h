// The side buffers of a program of several passes.
#pragma once

#include <cstdint>

#include "device/memory_mgr.h"

namespace lumeq {

struct MultiPassMemory {
  uint32_t scratch_word = 0;        // 4 bytes, target of the filler descriptors
  uint32_t learn_descriptor = 0;    // the configuration descriptor that switches learning
  uint32_t input_descriptor = 0;    // 64 bytes for dense input, 32 for events
  uint32_t scratch_word_2 = 0;      // 4 bytes, given to the input engine

  // scratch_word, input_descriptor, scratch_word_2, in this order.
  void alloc_memory(MemoryMgr* memory, bool dense_input);
  // Frees the three buffers in the same order.
  void free_memory(MemoryMgr* memory);
  void update_learn_descriptor_addr(uint32_t address) { learn_descriptor = address; }
};

// Bytes of one input descriptor of the program's input engine.
inline uint32_t input_descriptor_bytes(bool dense_input) {
  return dense_input ? 64 : 32;
}

}  // namespace lumeq
