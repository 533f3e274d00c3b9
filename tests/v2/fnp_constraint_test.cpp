/*
 * Checks check_fnp_constraints on a Dense1D layer "F" in small graphs by comparing its rendered
 * result with "Success." or an exact refusal text. Each test builds a Fixture, optionally with a
 * Conv2D feeding F, and calls check with the name of the layer passed as F's predecessor (or
 * nullptr for none) and a HardwareConstraints whose FNP input and input-shift capacities can be
 * shrunk. The rows show which bit-width, activation, layout and memory rules fire, and that
 * several broken rules yield one string with their messages joined in a fixed order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mapping/layer_graph.h"
#include "v2/fnp_constraint.h"

namespace lumeq {
namespace v2 {
namespace {

using testing::Graph;
using testing::Params;

// The one refusal text every rejected row of the layout test expects; those rows differ only in
// whether it appears.
constexpr const char* kTooLarge = "Input dimensions are too large to fit in a FNP. The maximum value is 2048.";

// The FNP memories of the standard second-generation mesh.
HardwareConstraints fnp_constraints(uint32_t input_words = 16384, uint32_t shift_entries = 256) {
  // Only the two FNP memories are set; every other field keeps the default of HardwareConstraints.
  HardwareConstraints c;
  c.fnp_input_words = input_words;
  c.input_shift_words = shift_entries;
  return c;
}

// Every row uses ten units and a 32-bit buffer; only weight bits, output bits and activation vary.
Params dense1d(int weights_bits, int output_bits, int activation) {
  return {{"units", 10}, {"output_bits", output_bits}, {"buffer_bits", 32}, {"activation", activation},
          {"weights_bits", weights_bits}};
}

// "I" (w, h, c at `bits`) -> "C" Conv2D kernel 1 when `conv` -> Dense1D "F".
struct Fixture {
  Graph g;
  Fixture(const Params& dense, uint32_t w = 5, uint32_t h = 3, uint32_t c = 7, int bits = 8, bool conv = false) {
    // With conv set, the input gets 2 channels and the kernel-1 Conv2D produces the c channels, so
    // F still sees w x h x c, but from a convolution.
    g.add(LayerType::InputData, testing::input_params(w, h, conv ? 2 : c, bits), "I");
    if (conv) {
      g.add(LayerType::Conv2D, testing::conv_params(static_cast<int>(c), 1), "C");
    }
    g.add(LayerType::Dense1D, dense, "F");
  }
};

// With nullptr no predecessor is passed; the layout rows below judge such a layer on its flattened
// size.
std::string check(Fixture& f, const char* previous, const HardwareConstraints& c = fnp_constraints()) {
  const Layer* prev = previous ? f.g[previous].get() : nullptr;
  return check_fnp_constraints(c, *f.g["F"], prev).to_string();
}

// Inputs stay 5x3x7 (105 elements), far under every size limit, so only the bit-width and
// activation rules can refuse here.
TEST(FnpConstraints, BitWidthAndActivationRules) {
  struct Row {
    Params dense;
    int input_bits;
    std::string expected;  // after "Cannot map layer 'F'. ", or "Success."
  };
  // Where several rules break, their messages are joined, e.g. 2-bit output with activation yields
  // both the general output-bits text and the with-activation text.
  const std::vector<Row> rows = {
      {dense1d(8, 8, 0), 8, ""},
      {dense1d(8, 28, 0), 8, ""},
      {dense1d(8, 32, 0), 8, ""},
      {dense1d(8, 8, 1), 8, ""},
      {dense1d(8, 4, 1), 8, ""},
      {dense1d(4, 4, 1), 4, ""},
      {dense1d(4, 32, 0), 8, ""},
      {dense1d(8, 16, 0), 8, "Without activation output bitwidth should be 8, 28 or 32."},
      {dense1d(8, 4, 0), 8, "Without activation output bitwidth should be 8, 28 or 32."},
      {dense1d(8, 4, 2), 8, "4-bit activation is not supported with LUT."},
      {dense1d(8, 16, 1), 8, "With activation output bitwidth should be 4 or 8."},
      {dense1d(8, 2, 1), 8, "Output bits should be 4, 8 or > 8. With activation output bitwidth should be 4 or 8."},
      {dense1d(4, 8, 0), 8, "With 4-bit weights, output must be 4-bit or 32-bit."},
      {dense1d(2, 8, 0), 8, "Weights bitwidth should be 4-bit or 8-bit."},
      {dense1d(8, 8, 0), 4, "Input bits should be >= weights bits."},
      {dense1d(8, 8, 0), 2, "Input should be 4-bit or 8-bit. Input bits should be >= weights bits."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    // Only the input bit width departs from the fixture's defaults, so 4-bit input against 8-bit
    // weights trips the input-bits rule.
    Fixture f(row.dense, 5, 3, 7, row.input_bits);
    EXPECT_EQ(check(f, nullptr), row.expected.empty() ? "Success." : "Cannot map layer 'F'. " + row.expected);
  }
}

// Each row builds a fresh Fixture through make, so the last row can add a Conv2D to the plain
// fixture before checking.
TEST(FnpConstraints, InputLayoutMustSuitTheFeeder) {
  struct Row {
    const char* name;
    std::function<std::unique_ptr<Fixture>()> make;
    const char* previous;
    bool accepted;
  };
  const Params plain = dense1d(8, 8, 0);
  // Flat sizes meet the 2048 limit of kTooLarge: 32 * 16 * 4 = 2048 passes, 2049 * 1 * 1 = 2049 is
  // refused.
  const std::vector<Row> rows = {
      {"2048 flat elements", [&] { return std::make_unique<Fixture>(plain, 32, 16, 4); }, nullptr, true},
      {"2049 flat elements", [&] { return std::make_unique<Fixture>(plain, 2049, 1, 1); }, nullptr, false},
      {"after an input layer", [&] { return std::make_unique<Fixture>(plain); }, "I", true},
      {"line layout after a conv", [&] { return std::make_unique<Fixture>(plain, 5, 3, 7, 8, true); }, "C", true},
      {"flat after a conv, first mapped", [&] { return std::make_unique<Fixture>(plain, 5, 3, 7, 8, true); },
       nullptr, true},
      {"conv rows too wide", [&] { return std::make_unique<Fixture>(plain, 45, 3, 16, 8, true); }, "C", false},
      // A flat layout cannot be read from a convolution.
      {"flat input, conv before", [&] {
         auto f = std::make_unique<Fixture>(plain);
         f->g.add(LayerType::Conv2D, testing::conv_params(4, 1), "C", {"I"});
         return f;
       }, "C", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto f = row.make();
    EXPECT_EQ(check(*f, row.previous), row.accepted ? "Success." : std::string("Cannot map layer 'F'. ") + kTooLarge);
  }
}

// Byte counts in the messages are words times four and input-shift entries times three; 2048
// elements take eight per shift entry, so 256 entries are 768 bytes.
TEST(FnpConstraints, MemoryRulesFollowOnlyValidLayers) {
  // 2048 flat 8-bit elements: 256 input-shift entries and 512 input words.
  Fixture f(dense1d(8, 8, 0), 32, 16, 4);
  EXPECT_EQ(check(f, nullptr, fnp_constraints(512, 256)), "Success.");
  // 511 words allow 511 * 4 = 2044 bytes, four short of the 2048 one-byte elements.
  EXPECT_EQ(check(f, nullptr, fnp_constraints(511, 256)),
            "Cannot map layer 'F'. Input size exceeds memory. Maximum size is 2044 bytes. (got 2048 bytes).");
  // With both memories at one unit each rule fails, shift first: 1 entry is 3 bytes, 1 word is 4.
  EXPECT_EQ(check(f, nullptr, fnp_constraints(1, 1)),
            "Cannot map layer 'F'. Input shift exceeds memory. Maximum size is 3 bytes. (got 768 bytes). "
            "Input size exceeds memory. Maximum size is 4 bytes. (got 2048 bytes).");

  // A broken bit-width rule hides the memory rules.
  Fixture bad(dense1d(8, 16, 0), 32, 16, 4);
  // The memory limits here are as tight as above, yet only the bit-width message appears, so
  // memory is checked only once the earlier rules pass.
  EXPECT_EQ(check(bad, nullptr, fnp_constraints(1, 1)),
            "Cannot map layer 'F'. Without activation output bitwidth should be 8, 28 or 32.");

  // Line layout of (5, 3, 7) behind a conv: 42 words, 21 input-shift entries.
  Fixture conv(dense1d(8, 8, 0), 5, 3, 7, 8, true);
  EXPECT_EQ(check(conv, "C", fnp_constraints(42, 21)), "Success.");
  // One unit short of each need: 20 entries give 60 of 63 bytes, 41 words give 164 of 168.
  EXPECT_EQ(check(conv, "C", fnp_constraints(41, 20)),
            "Cannot map layer 'F'. Input shift exceeds memory. Maximum size is 60 bytes. (got 63 bytes). "
            "Input size exceeds memory. Maximum size is 164 bytes. (got 168 bytes).");
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
