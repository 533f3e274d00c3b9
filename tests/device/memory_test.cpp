/*
 * Exercises device memory bookkeeping. MemoryMgr hands out addresses from one fixed window, moving
 * a top upward, and report() gives its use and high-water mark. ExternalMemoryMgr copies host
 * buffers into that window through a simulated board and tracks them by host pointer.
 * MultiPassMemory lays out its three buffers with a MemoryMgr, and the program_memory functions
 * size a program's buffers from its ProgramInfo. Each test builds its own managers, so no state
 * carries between tests.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/expect_error.h"
#include "device/external_mem_mgr.h"
#include "device/memory_mgr.h"
#include "device/multi_pass_memory.h"
#include "device/program_memory.h"
#include "device/program_fixture.h"
#include "device/sim/simulated_board.h"

namespace lumeq {
namespace {

using test::expect_error;

// Base of the test window; it is 16-aligned, so an address's alignment depends only on its offset
// from it.
constexpr uint32_t kBase = 0x24000000;

TEST(MemoryMgr, AlignsAndReportsUseAndHighWater) {
  MemoryMgr memory(kBase, 0x100);
  EXPECT_EQ(memory.report(), std::make_pair(0u, 0u));
  EXPECT_EQ(memory.alloc(8, 4), kBase);
  // The 8-byte block ends at offset 8, so a 16-byte alignment moves the next one to offset 0x10,
  // and use counts that padding: 0x10 + 4 = 20.
  EXPECT_EQ(memory.alloc(4, 16), kBase + 0x10);
  EXPECT_EQ(memory.report(), std::make_pair(20u, 20u));
  // An empty block only moves the top to its aligned address.
  EXPECT_EQ(memory.alloc(0, 16), kBase + 0x20);
  EXPECT_EQ(memory.report().first, 0x20u);
}

TEST(MemoryMgr, FreedMemoryComesBackOnlyFromTheTop) {
  MemoryMgr memory(kBase, 0x100);
  const uint32_t low = memory.alloc(16, 4);
  const uint32_t high = memory.alloc(16, 4);
  memory.free(low);
  // Freeing the lower block leaves the top where it was, so use stays at 32.
  EXPECT_EQ(memory.report().first, 32u);
  EXPECT_EQ(memory.alloc(4, 4), kBase + 32) << "the hole below is not reused";
  memory.free(kBase + 32);
  memory.free(high);
  // Once every block above the hole is freed, use falls to 0 while the high-water mark keeps the
  // 36 it reached.
  EXPECT_EQ(memory.report(), std::make_pair(0u, 36u));
}

TEST(MemoryMgr, RefusesBadRequestsAndStaysUnchanged) {
  MemoryMgr memory(kBase, 0x100);
  // With nothing allocated the message differs from the one for an unknown address among live
  // blocks.
  expect_error<std::runtime_error>([&] { memory.free(0x1234); }, "Cannot free address 1234");
  memory.alloc(8, 4);
  expect_error<std::runtime_error>([&] { memory.free(0x1234); }, "Address 1234 not found: cannot free");
  expect_error<std::runtime_error>(
      [&] { memory.alloc(4, 6); },
      "Invalid memory alignment (requested 6 bytes, but should be a multiple of 4 bytes)");
  // After 8 bytes, 0x100 - 8 = 248 remain, so 249 fails by one byte.
  expect_error<std::runtime_error>(
      [&] { memory.alloc(0xF9, 4); },
      "Out of memory (requested 249 bytes, currently using 8 bytes, available 248 bytes)");
  // Sizes beyond 32 bits are refused, not wrapped.
  expect_error<std::runtime_error>([&] { memory.alloc(size_t{1} << 33, 4); },
                                   "Out of memory (requested 4294967295 bytes, currently using 8 bytes, available 248 bytes)");
  // None of the refused calls above changed use or the high-water mark.
  EXPECT_EQ(memory.report(), std::make_pair(8u, 8u));
  EXPECT_EQ(memory.alloc(0xF8, 4), kBase + 8) << "ending exactly at the window's end";
}

TEST(MemoryMgr, WindowAtTheTopOfTheAddressSpace) {
  MemoryMgr memory(0xFFFFFF00u, 0x100);
  EXPECT_EQ(memory.alloc(0x100, 4), 0xFFFFFF00u);
  // The window ends at 2^32, so once the top reaches it even an empty block is refused rather than
  // wrapping to zero.
  expect_error<std::runtime_error>([&] { memory.alloc(0, 4); },
                                   "Out of memory (requested 0 bytes, currently using 256 bytes, available 0 bytes)");
}

TEST(MemoryMgr, ResetKeepsTheHighWaterMarkUntilResetTopUsage) {
  MemoryMgr memory(kBase, 0x100);
  memory.alloc(40, 4);
  // reset drops use to zero but keeps the high-water mark; only reset_top_usage clears it, and
  // afterwards no address counts as allocated.
  memory.reset();
  EXPECT_EQ(memory.report(), std::make_pair(0u, 40u));
  memory.reset_top_usage();
  EXPECT_EQ(memory.report(), std::make_pair(0u, 0u));
  expect_error<std::runtime_error>([&] { memory.free(kBase); }, "Cannot free address 24000000");
}

TEST(ExternalMemoryMgr, CopiesHostBuffersAndTracksThem) {
  SimulatedBoard board;
  MemoryMgr memory(board.scratch_memory(), board.scratch_size());
  ExternalMemoryMgr external(&memory, &board);
  const uint32_t first[3] = {1, 2, 3};
  const uint32_t second[1] = {9};
  // The host array is not visible to the device, so tracking has to copy it into scratch memory.
  EXPECT_FALSE(accessible_from_lumeq(first, board));
  const uint32_t a = external.track_and_put_on_device_if_required(first, sizeof(first));
  const uint32_t b = external.track_and_put_on_device_if_required(second, sizeof(second));
  // The third word of `first` lies 8 bytes past its device address.
  EXPECT_EQ(board.peek(a + 8), 3u);
  EXPECT_EQ(board.peek(b), 9u);
  EXPECT_EQ(external.tracked(first), a);

  char text[32];
  // Messages name a tracked allocation by its host pointer as %p prints it, so the expected text
  // is built the same way.
  std::snprintf(text, sizeof(text), "%p", static_cast<const void*>(first));
  expect_error<std::runtime_error>([&] { external.track_and_put_on_device_if_required(first, 4); },
                                   std::string("Tracked allocation ID ") + text + " already taken");
  external.release(first);
  expect_error<std::runtime_error>([&] { external.release(first); },
                                   std::string("Tracked allocation ID ") + text + " not found");
  external.register_blocks().push_back(7);
  // reset frees every tracked block and empties the register blocks but keeps their reserved
  // capacity.
  external.reset();
  EXPECT_EQ(memory.report().first, 0u);
  EXPECT_TRUE(external.register_blocks().empty());
  EXPECT_GE(external.register_blocks().capacity(), ExternalMemoryMgr::kRegisterBlockWords);
}

TEST(ExternalMemoryMgr, FailedCopyKeepsNothing) {
  SimulatedBoard board;
  MemoryMgr memory(board.scratch_memory(), board.scratch_size());
  ExternalMemoryMgr external(&memory, &board);
  const uint32_t words[2] = {1, 2};
  board.fail_transfers(true);
  EXPECT_THROW(external.track_and_put_on_device_if_required(words, sizeof(words)), std::runtime_error);
  board.fail_transfers(false);
  // The block taken for the failed copy was given back, so the retry starts from an empty window.
  EXPECT_EQ(memory.report().first, 0u);
  EXPECT_NO_THROW(external.track_and_put_on_device_if_required(words, sizeof(words)));
}

TEST(MultiPassMemory, AllocatesThreeBuffersInOrder) {
  MemoryMgr memory(kBase, 0x100);
  MultiPassMemory buffers;
  buffers.alloc_memory(&memory, true);
  EXPECT_EQ(buffers.scratch_word, kBase);
  EXPECT_EQ(buffers.input_descriptor, kBase + 4);
  // The descriptor takes 64 bytes after the 4-byte scratch word, giving 4 + 64 = 68.
  EXPECT_EQ(buffers.scratch_word_2, kBase + 68);
  buffers.free_memory(&memory);
  EXPECT_EQ(memory.report().first, 0u);
  buffers.alloc_memory(&memory, false);
  // With false the descriptor takes 32 bytes, giving 4 + 32 = 36.
  EXPECT_EQ(buffers.scratch_word_2, kBase + 36);
}

TEST(ProgramMemory, SizesOfInputsOutputsAndDescriptors) {
  using device_test::Program;
  using device_test::ProgramPlan;
  struct Case {
    std::vector<uint32_t> input_dims;
    fb::IoType inputs_type;
    std::vector<uint32_t> output_dims;
    fb::IoType outputs_type;
    uint8_t output_bits;
    uint32_t passes;
    uint32_t input, output, descriptor, descriptors, extra;
  };
  // Dense inputs take a byte per value rounded up to a word (3 bytes give 4), and event inputs
  // take 8 bytes per value (10*10*16*8 = 12800). Outputs add a 32-byte header: 5*5*7 = 175 bytes
  // round to 176, plus 32 gives 208, and 16-bit dense outputs take 3*4 + 32 = 44. Multi-pass
  // programs need passes*4*32 descriptor bytes, and extra matches MultiPassMemory's buffers: 4 +
  // 64 + 4 = 72 for a dense input, 4 + 32 + 4 = 40 for events.
  const Case cases[] = {
      {{32, 32, 3}, fb::IoType_Dense, {5, 5, 7}, fb::IoType_Dense, 4, 1, 3072, 208, 64, 64, 0},
      {{10, 10, 16}, fb::IoType_CnpEvents, {1, 1, 10}, fb::IoType_FnpEvents, 1, 1, 12800, 112, 32, 64, 0},
      // Dense outputs wider than 8 bits come back as 32-bit words.
      {{3, 1, 1}, fb::IoType_Dense, {1, 1, 3}, fb::IoType_Dense, 16, 3, 4, 44, 64, 3 * 4 * 32, 72},
      {{3, 1, 1}, fb::IoType_FnpEvents, {1, 1, 3}, fb::IoType_Dense, 9, 2, 24, 44, 32, 2 * 4 * 32, 40},
  };
  for (const Case& c : cases) {
    ProgramPlan plan;
    plan.input_dims = c.input_dims;
    plan.inputs_type = c.inputs_type;
    plan.output_dims = c.output_dims;
    plan.outputs_type = c.outputs_type;
    plan.output_bits = c.output_bits;
    plan.passes = c.passes;
    plan.descriptors_per_pass = 4;
    const Program program(plan);
    // The input sizes differ between cases, so they name the failing case.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(input_memory_required(program.info), c.input);
    EXPECT_EQ(output_memory_required(program.info), c.output);
    EXPECT_EQ(input_descriptor_memory_required(program.info), c.descriptor);
    EXPECT_EQ(program_descriptors_memory_required(program.info), c.descriptors);
    EXPECT_EQ(extra_program_memory_required(program.info), c.extra);
  }
}

}  // namespace
}  // namespace lumeq
