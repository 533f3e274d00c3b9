/*
 * Takes and returns the three word-aligned side buffers; learn_descriptor is only recorded, never
 * allocated here.
 */
#include "device/multi_pass_memory.h"

namespace lumeq {

namespace {

constexpr uint32_t kWordBytes = 4;

}  // namespace

void MultiPassMemory::alloc_memory(MemoryMgr* memory, bool dense_input) {
  scratch_word = memory->alloc(kWordBytes, kWordBytes);
  input_descriptor = memory->alloc(input_descriptor_bytes(dense_input), kWordBytes);
  scratch_word_2 = memory->alloc(kWordBytes, kWordBytes);
}

void MultiPassMemory::free_memory(MemoryMgr* memory) {
  memory->free(scratch_word);
  memory->free(input_descriptor);
  memory->free(scratch_word_2);
}

}  // namespace lumeq
