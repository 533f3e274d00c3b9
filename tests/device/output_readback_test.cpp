/*
 * Checks how dma_events_read_outputs turns the words of an output slot in simulated board memory
 * into a tensor. The OutputSlot fixture writes a header word at a fixed scratch address and data
 * words from byte 32. It then builds a Program from a ProgramPlan and reads the slot through that
 * program's info. events_plan gives plans that differ only in output kind, activation and shape.
 * Dense cases check element type and size by bit width, and that wide reads stay inside the slot.
 * Event cases check the event class kept with activation on, the int32 potentials decoded with it
 * off, and the errors raised for corrupt slots.
 */
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "device/dma_events.h"
#include "device/output_readback.h"
#include "device/program_memory.h"
#include "device/program_fixture.h"
#include "device/sim/simulated_board.h"
#include "model/dense.h"

namespace lumeq {
namespace {

using device_test::Program;
using device_test::ProgramPlan;
using test::expect_error;

// An output slot in the board's memory: header word, then data from byte 32.
class OutputSlot : public ::testing::Test {
 protected:
  // The slot sits 0x100 bytes into the simulated board's scratch window, and every put and read in
  // the fixture uses this same address.
  uint32_t slot() const { return board.scratch_memory() + 0x100; }
  void put(uint32_t header, const std::vector<uint32_t>& data) {
    board.poke(slot(), header);
    // Data word i goes to byte 32 + 4*i, after the 32-byte header area. Only the first header word
    // is written; the rest of that area is left as it is.
    for (size_t i = 0; i < data.size(); ++i) board.poke(slot() + 32 + 4 * static_cast<uint32_t>(i), data[i]);
  }
  std::unique_ptr<Tensor> read(const ProgramPlan& plan) {
    // The Program, and with it the info handed to the reader, lives only for this call; only the
    // returned tensor is kept.
    const Program program(plan);
    return dma_events_read_outputs(&board, slot(), program.info);
  }

  SimulatedBoard board;
};

// Every other field keeps its ProgramPlan default, including Proto_v2 and 8-bit outputs.
ProgramPlan events_plan(fb::IoType kind, bool activation, std::vector<uint32_t> dims = {2, 2, 3}) {
  ProgramPlan plan;
  plan.outputs_type = kind;
  plan.activation_enabled = activation;
  plan.output_dims = std::move(dims);
  return plan;
}

TEST_F(OutputSlot, DenseOutputsByBitWidth) {
  struct Case {
    uint8_t bits;
    TensorType type;
    size_t bytes;
  };
  // The default 2x2x3 shape has 12 elements. 4- and 8-bit outputs take one byte each (12 bytes)
  // and 32-bit ones take four (48 bytes).
  const Case cases[] = {{4, TensorType::uint8, 12}, {8, TensorType::int8, 12}, {32, TensorType::int32, 48}};
  std::vector<uint32_t> data(12);
  // Each byte of word i equals i+1, so the 12 bytes a narrow read keeps are
  // 1,1,1,1,2,2,2,2,3,3,3,3, and any misplaced byte shows.
  for (uint32_t i = 0; i < 12; ++i) data[i] = 0x01010101u * (i + 1);
  // The header's count bits are far beyond the 12-element slot, yet the dense reads succeed with
  // sizes that follow the program's shape.
  put(0x3000FFFF, data);
  for (const Case& c : cases) {
    ProgramPlan plan;
    plan.output_bits = c.bits;
    const auto out = read(plan);
    const auto* dense = dynamic_cast<const Dense*>(out.get());
    ASSERT_NE(dense, nullptr);
    EXPECT_EQ(dense->type(), c.type);
    EXPECT_EQ(dense->dimensions(), Shape({2, 2, 3}));
    ASSERT_EQ(dense->buffer()->size(), c.bytes);
    EXPECT_EQ(std::memcmp(dense->buffer()->data(), data.data(), c.bytes), 0) << int(c.bits);
  }
}

TEST_F(OutputSlot, SmallEditionRemovesTheAlignmentChannels) {
  ProgramPlan plan;
  plan.device = Wisp_FPGA;
  plan.output_dims = {1, 1, 10};
  plan.output_bits = 8;
  // These three words, read byte by byte in ascending address order, give 1 to 12. With ten
  // elements the reader keeps 1 to 10 and drops the last two.
  put(0, {0x04030201, 0x08070605, 0x0C0B0A09});
  const auto out = read(plan);
  const auto* dense = dynamic_cast<const Dense*>(out.get());
  ASSERT_NE(dense, nullptr);
  EXPECT_EQ(dense->dimensions(), Shape({1, 1, 10}));
  const auto* values = dense->data<int8_t>();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(values[i], i + 1);
  // Narrower outputs still take one byte an element.
  plan.output_bits = 4;
  EXPECT_EQ(read(plan)->dimensions(), Shape({1, 1, 10}));
}

TEST_F(OutputSlot, WideDenseOutputsStayInTheirSlot) {
  struct Case {
    HwVersion device;
    std::vector<uint32_t> dims;
    uint8_t bits;
    uint32_t slot_bytes;  // 32-byte header, then 4 bytes an element
  };
  // A slot needs 32 header bytes plus 4 per element for widths above 8: 12 elements give 80 bytes,
  // 3 give 44.
  const Case cases[] = {
      {Proto_v2, {2, 2, 3}, 16, 32 + 48},
      {Proto_v2, {2, 2, 3}, 9, 32 + 48},
      {Wisp_FPGA, {1, 1, 3}, 16, 32 + 12},
      {Wisp_FPGA, {1, 1, 3}, 31, 32 + 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    ProgramPlan plan;
    plan.device = c.device;
    plan.output_dims = c.dims;
    plan.output_bits = c.bits;
    const Program program(plan);
    ASSERT_EQ(output_memory_required(program.info), c.slot_bytes);
    const uint32_t elements = c.dims[0] * c.dims[1] * c.dims[2];
    std::vector<uint32_t> data;
    // Word i is 0x10000*(i+1)+i, so both halves are nonzero and differ; a read that kept only 16
    // bits, or took the wrong word, would not match.
    for (uint32_t i = 0; i < elements; ++i) data.push_back(0x10000u * (i + 1) + i);
    // The header holds the element count.
    put(elements, data);
    // Clearing the access log first leaves only the reader's own accesses to check against the
    // slot bounds.
    board.clear_accesses();
    const auto out = dma_events_read_outputs(&board, slot(), program.info);
    for (const auto& access : board.accesses()) {
      EXPECT_GE(access.address, slot());
      // Each access must lie wholly within [slot, slot + slot_bytes].
      EXPECT_LE(access.address + access.size, slot() + c.slot_bytes);
    }
    const auto* dense = dynamic_cast<const Dense*>(out.get());
    ASSERT_NE(dense, nullptr);
    EXPECT_EQ(dense->dimensions(), Shape(c.dims));
    // Widths 9, 16 and 31 all come back as int32, holding the 32-bit words unchanged.
    ASSERT_EQ(dense->type(), TensorType::int32);
    for (uint32_t i = 0; i < elements; ++i) EXPECT_EQ(dense->data<int32_t>()[i], static_cast<int32_t>(data[i]));
  }
}

TEST_F(OutputSlot, EventOutputsKeepTheirKind) {
  // Bits 28-31 of the header are not part of the count.
  put(0x30000004, {1 | 1 << 16, 2 | 7 << 16, 0 | 1 << 16, 1 | 9 << 16});
  // A count of 4 means four data words, read as two CNP events of two words each, hence size 2.
  const auto cnp = read(events_plan(fb::IoType_CnpEvents, true));
  ASSERT_NE(dynamic_cast<const DmaCnpEvents*>(cnp.get()), nullptr);
  EXPECT_EQ(cnp->size(), 2u);
  // The same words read as HRC or FNP events still give the matching DMA event class; the FNP plan
  // uses a 1x1x12 shape.
  EXPECT_NE(dynamic_cast<const DmaHrcEvents*>(read(events_plan(fb::IoType_HrcEvents, true)).get()), nullptr);
  EXPECT_NE(dynamic_cast<const DmaFnpEvents*>(read(events_plan(fb::IoType_FnpEvents, true, {1, 1, 12})).get()),
            nullptr);

  // For an empty slot, activation on gives an event tensor of size 0 that keeps the plan's shape.
  // Activation off gives an all-zero int32 row-major tensor.
  put(0, {});
  const auto none = read(events_plan(fb::IoType_CnpEvents, true));
  EXPECT_EQ(none->size(), 0u);
  EXPECT_EQ(none->dimensions(), Shape({2, 2, 3}));
  const auto zeros = read(events_plan(fb::IoType_CnpEvents, false));
  EXPECT_TRUE(*zeros == *Dense::create(TensorType::int32, Shape{2, 2, 3}, Dense::Layout::RowMajor));
}

TEST_F(OutputSlot, PotentialsDecodedFromEventWords) {
  struct Case {
    fb::IoType kind;
    uint32_t w0, w1;
    uint64_t index;
    int32_t value;
  };
  // For CNP, w0 holds the first coordinate in its low half and the second in its high half; w1
  // holds the channel in its low bits and a signed 20-bit value above bit 12. So (1,1,2) maps to
  // 1*6+1*3+2 = 11, 0xFFFFF gives -1 and 0x7FFFF gives 524287. The HRC rows span -8388608 to
  // 8388607, built from w0's top nibble and w1's upper 20 bits. For FNP, w0 is the filter index
  // and w1 a 26-bit signed value with bit 31 outside it, so 1<<25 gives -33554432.
  const Case cases[] = {
      {fb::IoType_CnpEvents, 1 | 1 << 16, 0xFFFFF000u | 2, 1 * 6 + 1 * 3 + 2, -1},
      {fb::IoType_CnpEvents, 0, 0x7FFFF000u, 0, 524287},
      {fb::IoType_HrcEvents, 0x80000000u | 1, 0, 6, -8388608},
      {fb::IoType_HrcEvents, 0x70000000u | 1 << 16, 0xFFFFF001u, 3 + 1, 8388607},
      {fb::IoType_FnpEvents, 11, 1u << 25, 11, -33554432},
      {fb::IoType_FnpEvents, 5, 1u << 31 | 77, 5, 77},
  };
  for (const Case& c : cases) {
    // A header of 2 means one event of two words.
    put(2, {c.w0, c.w1});
    const auto out = read(events_plan(c.kind, false));
    const auto* dense = dynamic_cast<const Dense*>(out.get());
    ASSERT_NE(dense, nullptr);
    ASSERT_EQ(dense->type(), TensorType::int32);
    EXPECT_EQ(dense->data<int32_t>()[c.index], c.value) << std::hex << c.w0 << " " << c.w1;
  }
  // A later event at the same position wins.
  put(4, {1, 5u << 12, 1, 6u << 12});
  // Two CNP events land at (1,0,0), index 1*6 = 6, with values 5 and then 6.
  EXPECT_EQ(dynamic_cast<const Dense&>(*read(events_plan(fb::IoType_CnpEvents, false))).data<int32_t>()[6], 6);
}

TEST_F(OutputSlot, CorruptSlotsAreRefused) {
  // Filter 12 on a 12-element shape is one past the last index, 11.
  put(2, {12, 1});
  expect_error<std::runtime_error>([&] { read(events_plan(fb::IoType_FnpEvents, false)); },
                                   "FNP: filter coordinate 12 exceeds maximum value 11.");
  // w0 = 2 puts the first coordinate at 2, past the shape's extent of 2; w1 = 3 puts the channel
  // at 3, past its 3 channels.
  put(2, {2, 3});
  expect_error<std::runtime_error>([&] { read(events_plan(fb::IoType_CnpEvents, false)); },
                                   "CNP: coordinates (2, 0, 3) are out-of-range: Shape is (2, 2, 3)");
  // The default 2x2x3 slot holds 24 data words, so a count of 25 is refused.
  put(25, {});
  expect_error<std::runtime_error>([&] { read(events_plan(fb::IoType_CnpEvents, true)); },
                                   "Output buffer header counts 25 words, more than the 24 of its slot");
  ProgramPlan plan;
  // The value 4 is not among the kinds the reader handles.
  plan.outputs_type = static_cast<fb::IoType>(4);
  expect_error<std::runtime_error>([&] { read(plan); }, "Unsupported output type");
}

}  // namespace
}  // namespace lumeq
