/*
 * Tests ops::update_internal_state and ops::subsampling. The Recurrence fixture holds a complex
 * state (re, im) and coefficients (ar, ai) for each channel. At each time step the state is
 * multiplied by its coefficient and the input added, all saturated to buffer_bits. It is then
 * shifted per channel and saturated to state_bits, and every step's state is output. run hands
 * over the same state tensors on every call, so a later run continues where the previous one
 * stopped. subsampling keeps the last step of each group of ratio steps.
 */
#include "engine/ops/recurrent.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ops_test_util.h"

namespace lumeq {
namespace {

using test::tensor;
using test::values;

struct Recurrence {
  std::shared_ptr<Dense> re, im, ar, ai, shifts;
  Recurrence(std::vector<int32_t> re0, std::vector<int32_t> im0, std::vector<int16_t> a_re,
             std::vector<int16_t> a_im, std::shared_ptr<Dense> s)
      : re(tensor(TensorType::int32, Shape{1, 1, uint32_t(re0.size())}, re0)),
        im(tensor(TensorType::int32, Shape{1, 1, uint32_t(im0.size())}, im0)),
        ar(tensor(TensorType::int16, Shape{uint32_t(a_re.size())}, a_re)),
        ai(tensor(TensorType::int16, Shape{uint32_t(a_im.size())}, a_im)),
        shifts(std::move(s)) {}
  // Lays x out as {1, T, n} with T = x.size() / n, steps in order and channel fastest, and returns
  // the real and imaginary outputs.
  std::pair<std::vector<int32_t>, std::vector<int32_t>> run(const std::vector<int32_t>& x,
                                                            int buffer_bits, int state_bits) {
    const uint32_t n = re->dimensions()[2];
    auto input = tensor(TensorType::int32, Shape{1, uint32_t(x.size() / n), n}, x);
    auto result = ops::update_internal_state(*input, *shifts, *re, *im, *ar, *ai, buffer_bits,
                                             state_bits);
    return {values<int32_t>(*std::get<0>(result)), values<int32_t>(*std::get<1>(result))};
  }
};

std::shared_ptr<Dense> int8_shifts(std::vector<int8_t> s) {
  return tensor(TensorType::int8, Shape{uint32_t(s.size())}, s);
}

TEST(UpdateInternalState, UnitCoefficientAccumulatesAndSaturates) {
  Recurrence r({0}, {0}, {1}, {0}, int8_shifts({0}));
  // 100 + 20 + 10 = 130 saturates to 127 at buffer width 8, then -5 leaves 122.
  const auto [re, im] = r.run({100, 20, 10, -5}, 8, 16);
  EXPECT_EQ(re, (std::vector<int32_t>{100, 120, 127, 122}));
  EXPECT_EQ(im, (std::vector<int32_t>(4, 0)));
}

TEST(UpdateInternalState, ImaginaryUnitRotatesAQuarterTurnPerStepAcrossCalls) {
  // Multiplying by i turns 1 into i and then into -1; the second run carries on to -i and back to
  // 1.
  Recurrence r({1}, {0}, {0}, {1}, int8_shifts({0}));
  auto first = r.run({0, 0}, 16, 16);
  EXPECT_EQ(first.first, (std::vector<int32_t>{0, -1}));
  EXPECT_EQ(first.second, (std::vector<int32_t>{1, 0}));
  auto second = r.run({0, 0}, 16, 16);  // continues from the state left behind
  EXPECT_EQ(second.first, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(second.second, (std::vector<int32_t>{-1, 0}));
}

TEST(UpdateInternalState, DifferenceSaturatesBeforeTheInputIsAdded) {
  // re*ar = 200 -> 127, im*ai = -200 -> -128; 127 + 128 -> 127; + (-50) = 77.
  Recurrence r({100}, {100}, {2}, {-2}, int8_shifts({0}));
  EXPECT_EQ(r.run({-50}, 8, 16).first, (std::vector<int32_t>{77}));
}

TEST(UpdateInternalState, NarrowStateWidthsStayInt32AndShiftPerChannel) {
  // Rounded right shift by 1 (int8 amount -1) and left shift by 2, then 8 bits.
  Recurrence r({0, 0}, {0, 0}, {1, 1}, {0, 0}, int8_shifts({-1, 2}));
  // Channel 0: 5 rounded right by 1 is 3, which becomes the state; 3 - 6 = -3, and (-3 + 1) / 2
  // floors to -1. Channel 1: 5 * 4 = 20, then (20 + 50) * 4 = 280 clamps to 127 at 8 bits.
  const auto [re, im] = r.run({5, 5, -6, 50}, 32, 8);  // -3 >> 1 rounds to -1
  EXPECT_EQ(re, (std::vector<int32_t>{3, 20, -1, 127}));
  // A uint8 shift of 1 is a left shift: 3 becomes 6, then (6 + 1) * 2 = 14 clamps to 7 at 4 bits.
  Recurrence u({0}, {0}, {1}, {0}, tensor(TensorType::uint8, Shape{1}, std::vector<uint8_t>{1}));
  EXPECT_EQ(u.run({3, 1}, 32, 4).first, (std::vector<int32_t>{6, 7}));
}

TEST(UpdateInternalState, RefusesShortOperandsAndBadWidthsAndShifts) {
  // im has one channel while re has two, so the operands are refused.
  Recurrence r({0, 0}, {0}, {1, 1}, {0, 0}, int8_shifts({0, 0}));
  EXPECT_THROW(r.run({1, 1}, 16, 16), std::invalid_argument);
  Recurrence ok({0}, {0}, {1}, {0}, int8_shifts({0}));
  EXPECT_THROW(ok.run({1}, 0, 16), std::invalid_argument);
  EXPECT_THROW(ok.run({1}, 16, 33), std::invalid_argument);
  // An int8 shift of -32 asks for a right shift by 32.
  Recurrence far({0}, {0}, {1}, {0}, int8_shifts({-32}));
  try {
    far.run({1}, 16, 16);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot perform a right shift higher than 31.");
  }
}

// Fills T * N values counting from 0, so each value identifies its step and channel.
std::vector<int32_t> rows(int T, int N) {
  std::vector<int32_t> v(size_t(T) * N);
  for (size_t i = 0; i < v.size(); ++i) v[i] = int32_t(i);
  return v;
}

TEST(Subsampling, KeepsTheLastStepOfEachGroup) {
  auto input = tensor(TensorType::int32, Shape{1, 10, 2}, rows(10, 2));
  // Ratio 3 over 10 steps keeps steps 2, 5 and 8, holding values 2t and 2t + 1. The incomplete
  // last group, step 9, is dropped.
  EXPECT_EQ(values<int32_t>(*ops::subsampling(*input, 3)),
            (std::vector<int32_t>{4, 5, 10, 11, 16, 17}));
  EXPECT_EQ(values<int32_t>(*ops::subsampling(*input, 1)), rows(10, 2));
  auto long_input = tensor(TensorType::int32, Shape{1, 600, 1}, rows(600, 1));
  // 600 / 256 gives two full groups, ending at steps 255 and 511.
  EXPECT_EQ(values<int32_t>(*ops::subsampling(*long_input, 256)), (std::vector<int32_t>{255, 511}));
}

TEST(Subsampling, RefusesRatioZeroAndTooFewSteps) {
  auto input = tensor(TensorType::int32, Shape{1, 2, 2}, rows(2, 2));
  EXPECT_THROW(ops::subsampling(*input, 0), std::invalid_argument);
  try {
    // Ratio 3 over 2 steps leaves no whole group, and the zero-length shape is refused.
    ops::subsampling(*input, 3);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot have a shape with a dimension set to 0");
  }
  auto batch = tensor(TensorType::int32, Shape{2, 2, 2}, rows(4, 2));
  // A first dimension of 2 is refused.
  EXPECT_THROW(ops::subsampling(*batch, 1), std::invalid_argument);
}

}  // namespace
}  // namespace lumeq
