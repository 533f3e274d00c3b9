// Programs handed over at any address are read with aligned loads only.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "program/program_info.h"
#include "program/program_info_fixture.h"

namespace lumeq {
namespace {

// True when p's address is a multiple of T's alignment, so loading a T through p needs no
// unaligned access.
template <typename T>
bool aligned(const T* p) {
  return reinterpret_cast<uintptr_t>(p) % alignof(T) == 0;
}

TEST(ProgramInfoAlignment, BufferAtAnyOffsetReadsAsTheAlignedOne) {
  const std::vector<uint8_t> program = program_test::build_program(program_test::InfoPlan());
  uint32_t info_size = 0;
  std::memcpy(&info_size, program.data(), 4);
  // Shifts 1 to 7 place the copy at every misalignment relative to an 8-byte boundary, and the
  // reader must give the same values at each one.
  for (size_t shift = 1; shift < 8; ++shift) {
    SCOPED_TRACE(shift);
    // The uint64_t storage starts 8-byte aligned, and its two extra words leave room for the copy
    // after the shift.
    std::vector<uint64_t> storage(program.size() / 8 + 2);
    uint8_t* at = reinterpret_cast<uint8_t*>(storage.data()) + shift;
    std::memcpy(at, program.data(), program.size());
    const ProgramInfo info(at, program.size());
    ASSERT_TRUE(aligned(info.input_scales().data) && aligned(info.output_scales().data) &&
                aligned(info.output_shift().data) && aligned(info.epg_registers().data));
    EXPECT_EQ(info.input_scales().to_vector(), (std::vector<float>{0.25f}));
    EXPECT_EQ(info.output_scales().to_vector(), (std::vector<float>{0.5f, 2.0f}));
    ASSERT_EQ(info.epg_registers().size(), 2u);
    EXPECT_EQ(info.epg_registers()[1].value(), 9u);
    ASSERT_EQ(info.program_data_size(), 4096u);
    // The data part begins right after the 4-byte size prefix and the info_size bytes that prefix
    // counts.
    EXPECT_EQ(std::memcmp(info.program_data(), program.data() + 4 + info_size, 4096), 0);

    // The view outlives the caller's buffer, as copies of it do.
    const ProgramInfo copy = info;
    std::memset(at, 0xA5, program.size());
    EXPECT_EQ(copy.output_scales().to_vector(), (std::vector<float>{0.5f, 2.0f}));

    std::memcpy(at, program.data(), program.size());
    // With a device address given, the view still hands out aligned arrays.
    const ProgramInfo on_device(at, program.size(), 0x8000);
    EXPECT_TRUE(aligned(on_device.output_scales().data));
    EXPECT_EQ(on_device.number_of_passes(), 1u);
  }
}

}  // namespace
}  // namespace lumeq
