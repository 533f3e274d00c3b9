/*
 * Checks the formatters that pack neuron variables, input shifts, merge-layer shifts and LUT
 * values into 32-bit words. Each test builds small tensors through u8, i8 or lut, calls one
 * formatter over a range of neurons or channels, and compares either the words or the message
 * thrown. Variables holds one default set of three neurons and is rebuilt between refusals, so
 * each case changes a single tensor.
 */
#include "v2/np_variables.h"

#include <gtest/gtest.h>

#include "v2/v2_test_util.h"

namespace lumeq {
namespace v2 {
namespace {

using v2_test::expect_error;
using v2_test::overflow_message;
using v2_test::signed_message;
using v2_test::tensor;

// Builds a one-dimensional uint8 tensor as long as `v`; i8 below does the same with int8, the type
// the signed variables take.
std::shared_ptr<Dense> u8(const std::vector<uint8_t>& v) {
  return tensor<uint8_t>(TensorType::uint8, Shape{uint32_t(v.size())}, v);
}
std::shared_ptr<Dense> i8(const std::vector<int8_t>& v) {
  return tensor<int8_t>(TensorType::int8, Shape{uint32_t(v.size())}, v);
}

// Neuron variables of three neurons; the tests format neurons 1 and 2.
struct Variables {
  std::shared_ptr<Dense> max_value = u8({0, 0, 200});
  std::shared_ptr<Dense> max_value_shift = u8({0, 0, 3});
  // Null by default, so the default records come from max_value and max_value_shift;
  // ActivationShiftAndScalesWithoutMaxValue swaps the two pairs.
  std::shared_ptr<Dense> activation_shift;
  std::shared_ptr<Dense> activation_scales;
  std::shared_ptr<Dense> output_shift = i8({0, -1, 31});
  std::shared_ptr<Dense> bias_shift = u8({0, 1, 31});
  std::shared_ptr<Dense> bias = i8({0, -2, 5});
  std::shared_ptr<Dense> output_scales = u8({0, 3, 7});

  // Formats `count` neurons from `start`; the defaults cover neurons 1 and 2, and the four words
  // expected below give two words per neuron.
  std::vector<uint32_t> format(uint32_t start = 1, uint32_t count = 2) const {
    return format_cnp_tnp_variables(max_value.get(), max_value_shift.get(), activation_shift.get(),
                                    activation_scales.get(), output_shift.get(), bias_shift.get(), bias.get(),
                                    output_scales.get(), start, count);
  }
};

TEST(NeuronVariables, RecordsFromTheStartNeuron) {
  EXPECT_EQ(Variables().format(), (std::vector<uint32_t>{0x07E1FE03, 0x00000000, 0x1BFF0507, 0x000000C8}));
  // A count of zero yields no words rather than an error.
  EXPECT_TRUE(Variables().format(1, 0).empty());
}

TEST(NeuronVariables, ActivationShiftAndScalesWithoutMaxValue) {
  Variables v;
  v.max_value = nullptr;
  v.max_value_shift = nullptr;
  v.activation_shift = i8({0, -1, 65});
  v.activation_scales = u8({0, 0xAB, 0x01});
  const auto image = v.format();
  // Neuron 1's shift of -1 fills the five top bits.
  EXPECT_EQ(image[0] >> 27, 0x1Fu);
  EXPECT_EQ(image[1], 0x157u);  // 0xAB << 1 | bit 5 of the shift
  EXPECT_EQ(image[2] >> 27, 1u);  // 65: its low six bits
  EXPECT_EQ(image[3], 0x2u);
}

TEST(NeuronVariables, Refusals) {
  Variables v;
  // 32 is one past the 31 that neuron 2 formats by default.
  v.output_shift = i8({0, 32, 0});
  expect_error<std::runtime_error>([&] { v.format(); }, signed_message(32, 6));
  v = Variables();
  // As for output_shift, 31 passes by default and 32 is refused.
  v.bias_shift = u8({0, 32, 0});
  expect_error<std::runtime_error>([&] { v.format(); }, overflow_message(32, 5));
  v = Variables();
  // Neurons 2 and 3 of three run past the end of the tensors.
  expect_error<std::runtime_error>([&] { v.format(2, 2); }, "Coordinates are out-of-range");
  v.bias = u8({0, 1, 2});  // bias is signed
  EXPECT_THROW(v.format(), std::runtime_error);
}

TEST(InputShift, BytesPaddedToEightByteGroups) {
  const auto shifts = u8({1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Nine bytes fill two words and put one byte in a third; a fourth word closes the second group
  // of eight bytes.
  EXPECT_EQ(format_input_shift(*shifts), (std::vector<uint32_t>{0x04030201, 0x08070605, 0x9, 0}));
  // Bytes 2 to 4 (values 3, 4 and 5) are packed from the low byte, and one zero word pads them to
  // eight bytes.
  EXPECT_EQ(format_input_shift(*shifts, 2, 3), (std::vector<uint32_t>{0x050403, 0}));
  // Nine bytes need two groups of eight, while eight bytes need just one.
  EXPECT_EQ(cnp_tnp_input_shift_24b_size(*shifts), 2u);
  EXPECT_EQ(cnp_tnp_input_shift_24b_size(*u8({1, 2, 3, 4, 5, 6, 7, 8})), 1u);
  // Offset 8 plus two bytes runs past the end of nine.
  expect_error<std::runtime_error>([&] { format_input_shift(*shifts, 8, 2); }, "Coordinates are out-of-range");
}

TEST(MergeShift, OneCodedBytePerChannel) {
  const auto a = u8({1, 2, 3, 5, 0});
  const auto b = u8({1, 5, 3, 2, 20});
  const auto o = i8({1, -6, 0, -3, -20});
  // Channel 1: |2 - 5| = 3, code of -1 = 7, b >= a; channel 2: equal
  // shifts; channel 3: code 2, b < a; channel 4: a difference of 20 carries
  // into the code bits.
  EXPECT_EQ(format_merge_layer_shift(a, b, o, 1, 4), (std::vector<uint32_t>{0x9423B0F3}));
  // Channel 0 (a = b = 1, o = 1) codes 0 + 16 * 2 + 128 = 0xA0 in the low byte, which pushes the
  // other four bytes up and 0x94 into a second word.
  EXPECT_EQ(format_merge_layer_shift(a, b, o, 0, 5), (std::vector<uint32_t>{0x23B0F3A0, 0x94}));
  // Null tensors are accepted when no channel is asked for.
  EXPECT_TRUE(format_merge_layer_shift(nullptr, nullptr, nullptr, 0, 0).empty());
}

TEST(MergeShift, Refusals) {
  const auto a = u8({5, 1});
  // max(5, 2) + -1 = 4 does not fit the three-bit signed code.
  expect_error<std::runtime_error>([&] { format_merge_layer_shift(a, u8({2, 1}), i8({-1, 0}), 0, 1); },
                                   signed_message(4, 3));
  // b holds one channel where two are asked for.
  expect_error<std::runtime_error>([&] { format_merge_layer_shift(a, u8({2}), i8({-3, 0}), 0, 2); },
                                   "Coordinates are out-of-range");
  // A null b among given tensors is an invalid argument, not a range error.
  EXPECT_THROW(format_merge_layer_shift(a, nullptr, i8({0, 0}), 0, 1), std::invalid_argument);
}

// Returns a LUT of `size` int32 entries, `head` first and zeros after it.
std::shared_ptr<Dense> lut(size_t size, std::vector<int32_t> head) {
  head.resize(size, 0);
  return tensor<int32_t>(TensorType::int32, Shape{uint32_t(size)}, head);
}

TEST(LutValues, TwoFourteenBitEntriesPerWord) {
  const auto image = format_lut_values_for_cnp(lut(2048, {-1, 8191, -8192, 5}).get());
  ASSERT_EQ(image.size(), 1024u);
  // Entry 0 (-1 as 0x3FFF) sits in the low 14 bits, and entry 1 (8191 as 0x1FFF) starts at bit 16.
  EXPECT_EQ(image[0], 0x1FFF3FFFu);
  // -8192 is written as 0x2000 in the low half, with 5 in the high half.
  EXPECT_EQ(image[1], 0x00052000u);
  EXPECT_EQ(image[1023], 0u);
  // 8192 is one past the 14-bit signed maximum.
  expect_error<std::runtime_error>([] { format_lut_values_for_cnp(lut(2048, {0, 8192}).get()); },
                                   signed_message(8192, 14));
  // A table one entry short and a missing table get the same message.
  expect_error<std::runtime_error>([] { format_lut_values_for_cnp(lut(2047, {}).get()); }, "Wrong size for LUT.");
  expect_error<std::runtime_error>([] { format_lut_values_for_cnp(nullptr); }, "Wrong size for LUT.");
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
