/*
 * Tests configure_fnp_registers, which writes an FNP's settings into a 64-word register image.
 * Each case builds a weights tensor whose shape follows from the input shape and unit count,
 * configures an image that starts all zero or all ones, and compares words. A table of single
 * changes to a valid FNP3 setup checks the refused bit widths and a field overflow.
 */
#include "v2/fnp_registers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "v2/v2_test_util.h"

namespace lumeq {
namespace v2 {
namespace {

using v2_test::expect_error;
using v2_test::overflow_message;

// Only the FNP3 SRAM size is set; every other constraint keeps its default.
HardwareConstraints standard_constraints() {
  HardwareConstraints c;
  c.fnp3_sram_words = 12288;
  return c;
}

// Rows build this aggregate by position, so the member order here fixes the order of values in
// each row's braces.
struct FnpSetup {
  hw::Type type;
  Shape shape;
  uint8_t input_bits, output_bits, weights_bits;
  bool activation, single_buffer;
  InputPadding padding;
  uint32_t units;
};

// The weights are only created, never filled: the call reads their type (int4 when weights_bits is
// 4, int8 otherwise) and their shape (x * y * c, units). For example, Shape{5, 3, 7} with 4 units
// gives weights of shape (105, 4).
NpRegisters configure(const FnpSetup& s, uint32_t fill = 0) {
  NpRegisters regs(64, fill);
  const Shape& sh = s.shape;
  const auto weights = Dense::create(s.weights_bits == 4 ? TensorType::int4 : TensorType::int8,
                                     Shape{sh[0] * sh[1] * sh[2], s.units}, Dense::Layout::RowMajor);
  configure_fnp_registers(standard_constraints(), &regs, s.type, s.input_bits, s.output_bits, s.activation, s.shape,
                          s.single_buffer, *weights, s.weights_bits, s.padding);
  return regs;
}

// All 64 words are compared, not just the ones listed, so a write to any unexpected word or bit
// fails the row.
TEST(FnpRegisters, FieldsOnAZeroImage) {
  struct Row {
    const char* name;
    FnpSetup setup;
    std::map<uint32_t, uint32_t> words;  // the words written; all others stay 0
  };
  const std::vector<Row> rows = {
      // 100 flattened inputs: 25 input words, 27 words per neuron.
      {"fnp2 flat",
       {hw::Type::FNP2, Shape{1, 1, 100}, 8, 8, 8, false, false, InputPadding::NoPadding, 10},
       {{1, 0x10}, {3, 0x170B3}, {10, 0x10001}, {14, 0xA0000019}, {15, 0x001B000A}, {17, 5}}},
      {"fnp3 flat",
       {hw::Type::FNP3, Shape{1, 1, 100}, 8, 8, 8, false, false, InputPadding::NoPadding, 10},
       {{1, 0x01000010}, {3, 0x170B3}, {10, 0x10001}, {14, 0xA0000019}, {15, 0x001B000A}, {17, 0x10010E}}},
      // Lines of 5 bytes, rows of 9 words; 29 words per neuron.
      {"row padding",
       {hw::Type::FNP3, Shape{5, 3, 7}, 8, 32, 8, false, false, InputPadding::RowPadding, 4},
       {{1, 0x01000010},
        {3, 0x130B3},
        {10, 0x50003},
        {11, 0x5000},
        {14, 0xA000001B},
        {15, 0x001D0004},
        {17, 0x100074},
        {28, 0x50009}}},
      // Lines of 8 bytes, rows of 14 words; 44 words per neuron.
      {"line padding",
       {hw::Type::FNP3, Shape{5, 3, 7}, 8, 32, 8, false, false, InputPadding::LinePadding, 4},
       {{1, 0x01000010},
        {3, 0x130B3},
        {10, 0x50003},
        {11, 0x8000},
        {14, 0xA000002A},
        {15, 0x002C0004},
        {17, 0x1000B0},
        {28, 0x8000E}}},
      // 4-bit everything with an activation, single buffer: lines of 2
      // bytes, one word a row, 4 words per neuron.
      {"4-bit",
       {hw::Type::FNP2, Shape{3, 2, 2}, 4, 4, 4, true, true, InputPadding::RowPadding, 2},
       {{1, 0x00400010},
        {3, 0x1A0A2},
        {10, 0x30002},
        {11, 0x2000},
        {14, 0xA0000002},
        {15, 0x00040002},
        {17, 5},
        {28, 0x20001}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const NpRegisters regs = configure(row.setup);
    for (uint32_t w = 0; w < 64; ++w) {
      const auto found = row.words.find(w);
      EXPECT_EQ(regs[w], found == row.words.end() ? 0u : found->second) << "word " << w;
    }
  }
}

// Starting from all ones shows which bits the configuration clears. Word 0 and any bit it does not
// own must come back still set.
TEST(FnpRegisters, KeepsTheBitsItDoesNotOwn) {
  const NpRegisters regs =
      configure({hw::Type::FNP2, Shape{1, 1, 100}, 8, 8, 8, false, false, InputPadding::NoPadding, 10}, 0xFFFFFFFF);
  EXPECT_EQ(regs[1], 0xFCAFFFFFu);  // bits 20, 22, 24, 25 cleared
  EXPECT_EQ(regs[3], 0xFF017FF7u);  // bits 2, 6, 8-11 and 24-31 kept
  EXPECT_EQ(regs[16], 0xFFFC0000u);
  EXPECT_EQ(regs[17], 0xFF0F0005u);
  EXPECT_EQ(regs[0], 0xFFFFFFFFu);
}

// Each row changes one or two fields of `ok` and expects the first refusal. With both input and
// weight widths at 2, the input message is the one reported. A 3000-wide shape overflows an 11-bit
// field, whose largest value is 2047.
TEST(FnpRegisters, RefusedWidthsAndOverflows) {
  const FnpSetup ok{hw::Type::FNP3, Shape{1, 1, 100}, 8, 8, 8, false, false, InputPadding::NoPadding, 10};
  struct Row {
    FnpSetup setup;
    std::string message;
  };
  // Takes a copy of `ok`, so each row's change leaves the base setup untouched for the next row.
  auto with = [&](auto change) {
    FnpSetup s = ok;
    change(&s);
    return s;
  };
  const std::vector<Row> rows = {
      {with([](FnpSetup* s) { s->input_bits = 2; }), "Wrong input_bits at FNP recording."},
      {with([](FnpSetup* s) { s->input_bits = 2, s->weights_bits = 2; }), "Wrong input_bits at FNP recording."},
      {with([](FnpSetup* s) { s->weights_bits = 2; }), "Wrong weight bitwidth at FNP recording."},
      {with([](FnpSetup* s) { s->output_bits = 6; }), "Wrong output bitwidth at FNP recording."},
      {with([](FnpSetup* s) { s->output_bits = 33; }), "Wrong output bitwidth at FNP recording."},
      {with([](FnpSetup* s) { s->shape = Shape{3000, 1, 1}; }), overflow_message(3000, 11)},
  };
  for (const Row& row : rows) {
    expect_error<std::runtime_error>([&] { configure(row.setup); }, row.message);
  }
  // Outputs of 28 bits are taken like 8-bit ones.
  EXPECT_EQ(configure(with([](FnpSetup* s) { s->output_bits = 28; }))[3] >> 12 & 3, 3u);
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
