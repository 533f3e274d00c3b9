/*
 * Checks the integer activation kernels: a ReLU clipped per channel, a quantized activation that
 * maps each value's excess over its channel threshold to a level of a given bit width, and a table
 * lookup whose signed indices are centred on the table. Each kernel is run on fixed cases and on
 * operands it must refuse, and quantized_activation is also compared with a scalar reference on
 * random shapes.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/ops/activation.h"
#include "ops_test_util.h"

namespace lumeq {
namespace {

using namespace test;

TEST(OpsActivation, Relu) {
  // Channels alternate along the last dimension; a negative cap still gives 0, as 5 and 9 in
  // channel 1 with cap −1 show.
  const auto out = ops::relu_activation(*i32({2, 1, 2}, {-3, 5, 4, 9}), *i32({2}, {6, -1}));
  EXPECT_EQ(values<int32_t>(*out), (std::vector<int32_t>{0, 0, 4, 0}));
  EXPECT_EQ(values<int32_t>(*ops::relu_activation(*i32({1, 1, 4}, {-3, 0, 4, 9}), *i32({4}, {6, 6, 6, 6}))),
            (std::vector<int32_t>{0, 0, 4, 6}));
  // One cap for two channels is refused.
  EXPECT_THROW(ops::relu_activation(*i32({1, 1, 2}, {1, 2}), *i32({1}, {6})), std::invalid_argument);
}

TEST(OpsActivation, QuantizedActivationCases) {
  struct Case {
    const char* name;
    uint8_t bits;
    int32_t threshold, step;
    std::vector<int32_t> inputs;
    std::vector<uint8_t> expected;
  };
  // In the last case 1 − INT32_MIN wraps negative in 32 bits, so the element fails its threshold
  // and gives 0; the random reference below keeps its differences far from that wrap.
  const Case cases[] = {
      {"4 bits, step 1.0", 4, 10, 16, {10, 11, 26, 100, -5}, {0, 1, 15, 15, 0}},
      {"1 bit", 1, 0, 16, {1, 1000, 0}, {1, 1, 0}},
      {"2 bits, step 0.5", 2, 0, 8, {1, 2, 3, 5}, {1, 1, 2, 3}},
      {"8 bits, exact levels", 8, 0, 256, {1, 200, 254, 255, 256}, {1, 200, 254, 255, 255}},
      {"difference wraps at 32 bits", 4, INT32_MIN, 16, {1}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = static_cast<uint32_t>(c.inputs.size());
    const auto out = ops::quantized_activation(*i32({1, n, 1}, c.inputs), *i32({1}, {c.threshold}),
                                               *i32({1}, {c.step}), c.bits);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->type(), TensorType::uint8);
    EXPECT_EQ(values<uint8_t>(*out), c.expected);
  }
  // uint8 inputs are taken too: 255 − 10 clips to the 4-bit top 15, and 3 − 10 gives 0.
  const auto bytes = ops::quantized_activation(*u8({1, 1, 2}, {255, 3}), *i32({2}, {10, 10}),
                                               *i32({2}, {16, 16}), 4);
  EXPECT_EQ(values<uint8_t>(*bytes), (std::vector<uint8_t>{15, 0}));
}

TEST(OpsActivation, QuantizedActivationRefusesBadOperands) {
  const auto in = i32({1, 1, 2}, {0, 0});  // no element passes its threshold
  const auto thr = i32({2}, {5, 5});
  const auto step = i32({2}, {16, 16});
  // Type errors are runtime_errors carrying the tensor's message and come before any count or
  // range check; the third case fixes that thresholds are checked before steps.
  const struct {
    const char* name;
    std::shared_ptr<Dense> in, thr, step;
    const char* message;
  } type_cases[] = {
      {"int16 input", tensor<int16_t>(TensorType::int16, {1, 1, 2}, {1, 1}), thr, step,
       "Wrong requested type i for a tensor of type int16."},
      {"steps checked even when unused", in, thr, u8({2}, {1, 1}),
       "Wrong requested type i for a tensor of type uint8."},
      {"thresholds before steps", in, u8({2}, {1, 1}), u8({2}, {1, 1}),
       "Wrong requested type i for a tensor of type uint8."},
  };
  for (const auto& c : type_cases) {
    SCOPED_TRACE(c.name);
    expect_message([&] { ops::quantized_activation(*c.in, *c.thr, *c.step, 4); }, c.message);
  }
  // After the types: threshold or step counts not matching the two channels, a step of 0 or of 1
  // << 28, and widths outside 1..8 all throw invalid_argument.
  EXPECT_THROW(ops::quantized_activation(*in, *i32({1}, {5}), *step, 4), std::invalid_argument);
  EXPECT_THROW(ops::quantized_activation(*in, *thr, *i32({1}, {16}), 4), std::invalid_argument);
  EXPECT_THROW(ops::quantized_activation(*in, *thr, *i32({2}, {16, 0}), 4), std::invalid_argument);
  EXPECT_THROW(ops::quantized_activation(*in, *thr, *i32({2}, {16, 1 << 28}), 4), std::invalid_argument);
  EXPECT_THROW(ops::quantized_activation(*in, *thr, *step, 0), std::invalid_argument);
  EXPECT_THROW(ops::quantized_activation(*in, *thr, *step, 9), std::invalid_argument);
}

TEST(OpsActivation, QuantizedActivationMatchesReference) {
  Random rng(31);
  for (int round = 0; round < 200; ++round) {
    const Shape shape = rng.shape3(4);
    const uint32_t channels = shape[2];
    const auto x = rng.fill<int32_t>(shape.num_elements(), -2000, 2000);
    const auto thr = rng.fill<int32_t>(channels, -500, 500);
    const auto step = rng.fill<int32_t>(channels, 1, 64);
    const int bits = static_cast<int>(rng.between(1, 8));
    const auto out = values<uint8_t>(*ops::quantized_activation(
        *i32(shape, x), *i32({channels}, thr), *i32({channels}, step), static_cast<uint8_t>(bits)));
    for (size_t i = 0; i < x.size(); ++i) {
      const size_t c = i % channels;
      const int64_t d = int64_t{x[i]} - thr[c];
      // Worked: 4 bits, threshold 10, step 16, input 11 gives d = 1 and scaled = 15 << 4 = 240;
      // only boundary 0 is at most 240, so level 1. Input 26 gives scaled = 4080, sixteen
      // boundaries, capped to 15.
      int64_t level = 0;  // count the step boundaries below the scaled difference
      if (d > 0) {
        const int64_t scaled = (16 * d - 1) << bits;
        while (level * 16 * step[c] <= scaled) ++level;
        level = std::min<int64_t>(level, (1 << bits) - 1);
      }
      ASSERT_EQ(out[i], level) << "element " << i;
    }
  }
}

TEST(OpsActivation, LookUp) {
  std::vector<int32_t> table(2048);
  for (int i = 0; i < 2048; ++i) table[i] = i * 3;
  const auto lut = i32({2048}, table);
  // Index i reads entry i + size/2, so −1024..1023 cover all 2048 entries.
  EXPECT_EQ(values<int32_t>(*ops::look_up(*lut, *i32({1, 1, 3}, {-1024, 0, 1023}))),
            (std::vector<int32_t>{0, 1024 * 3, 2047 * 3}));
  const struct {
    uint32_t size;
    int32_t index;
  } refused[] = {{2048, 1024}, {2048, -1025}, {5, 2}, {5, -3}, {1, 0}};
  for (const auto& c : refused) {
    try {
      ops::look_up(*i32({c.size}, std::vector<int32_t>(c.size)), *i32({1}, {c.index}));
      ADD_FAILURE() << c.index;
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()),
                "lumeq::ops::look_up: Index " + std::to_string(c.index) + " is out of bounds.");
    }
  }
  EXPECT_EQ(values<int32_t>(*ops::look_up(*i32({5}, {0, 1, 2, 3, 4}), *i32({4}, {-2, -1, 0, 1}))),
            (std::vector<int32_t>{0, 1, 2, 3}));
  // uint8 indices get the type error rather than a bounds error.
  expect_message([&] { ops::look_up(*lut, *u8({1}, {0})); }, "Wrong requested type i for a tensor of type uint8.");
}

}  // namespace
}  // namespace lumeq
