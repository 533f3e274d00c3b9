/*
 * Runs wisp::check_tnp_r_constraints and wisp::check_post_processing_layer over small chains built
 * with the test Chain helper, and compares the returned MappingStatus's text, failed flag and
 * named layer. Most cases are ConstraintRow tables. Each row builds a chain whose checking starts
 * at the layer "r0", and expect_statuses checks all rows against one set of Wisp limits. Separate
 * tests cover a chain longer than the limit, memory limits lowered by hand, and a start layer that
 * is not recurrent, which throws instead of returning a status.
 */
#include <gtest/gtest.h>

#include <functional>

#include "chain.h"
#include "mapping/mesh.h"
#include "wisp/tnp_r_constraint.h"

namespace lumeq {
namespace {

using testing::Chain;
using testing::Recurrent;

// The mesh is built with all its lists empty. The limits named in the expected messages below (256
// channels, subsample 4, 128 steps) are the ones this yields, and the memory test lowers single
// fields of the returned copy.
HardwareConstraints wisp_limits() {
  return HardwareConstraints::from_mesh(IpVersion::wisp, Mesh(IpVersion::wisp, {}, {}, {}, {}));
}

// An empty layer means success: expect_statuses requires failed to be set exactly when layer is
// non-empty.
struct ConstraintRow {
  std::string name;
  std::function<void(Chain&)> build;  // the chain starts at the layer "r0"
  std::string expected;               // to_string() of the status
  std::string layer;                  // layer named by the status
};

// in (8-bit, 16 steps, 64 channels) -> r0 -> deq, every variable in range.
void standard(Chain& c, const Recurrent& r = {}) {
  c.input(8, 16, 64);
  c.recurrent("r0", r, "in");
  c.dequantizer("deq", "r0");
}

// Gives the text of a failed status that names a layer; the messages after the prefix are joined
// by single spaces, in the order the checks run.
std::string on(const std::string& layer, const std::string& messages) {
  return "Cannot map layer '" + layer + "'. " + messages;
}

// Checks each row's chain from its layer "r0" on a Wisp mesh's limits.
void expect_statuses(const std::vector<ConstraintRow>& rows) {
  const HardwareConstraints limits = wisp_limits();
  for (const ConstraintRow& row : rows) {
    SCOPED_TRACE(row.name);
    Chain chain;
    row.build(chain);
    // chain["r0"] is dereferenced without a check, so every row must create a layer named r0; the
    // checks walk on from it through the layers that follow.
    const MappingStatus status = wisp::check_tnp_r_constraints(limits, *chain["r0"]);
    EXPECT_EQ(status.to_string(), row.expected);
    EXPECT_EQ(status.failed, !row.layer.empty());
    EXPECT_EQ(status.layer_name, row.layer);
  }
}

TEST(TnpRConstraints, EveryFailureOfTheLastLayerWalkedThenCountThenMemory) {
  const std::vector<ConstraintRow> rows = {
      {"valid", [](Chain& c) { standard(c); }, "Success.", ""},
      {"state channels not a power of two", [](Chain& c) { standard(c, {48}); },
       on("r0", "State channels must be a power of 2. (got 48)."), "r0"},
      {"state channels above the limit fail both tests", [](Chain& c) { standard(c, {300}); },
       on("r0", "State channels exceeds max limit of 256 for TNP-R. State channels must be a power of 2. (got 300)."),
       "r0"},
      {"several failures of one layer merge in order",
       [](Chain& c) {
         // Fields in order: 48 state channels, 300 output channels, subsample 8, 16-bit outputs.
         // The expected text keeps that order, and the output-channel limit prints no "(got)"
         // part.
         standard(c, {48, 300, 8, 16});
       },
       on("r0", "State channels must be a power of 2. (got 48). Output channels exceeds max limit of 256 for TNP-R. "
                "Subsample ratio exceeds max limit of 4 for TNP-R. (got 8). For the last StatefulRecurrent layer, "
                "outputs must be 8-bit, 28-bit or 32-bit. (got 16)."),
       "r0"},
      {"subsample 4 fits", [](Chain& c) { standard(c, {64, 64, 4}); }, "Success.", ""},
      {"state channels differ along the chain",
       [](Chain& c) {
         c.input(8, 16, 64);
         // r0 fixes the expected state-channel count at 64; r1's 128 is compared with it, and the
         // failure is put on r1, the later layer.
         c.recurrent("r0", {64}, "in");
         c.recurrent("r1", {128}, "r0");
       },
       on("r1", "State channels must be the same for all stateful layers. Expected 64(got 128)."), "r1"},
      // r0 ends in 16 bits but is not last: no output-bit test; r1 has 48
      // input channels but is not first: no channel test.
      {"tests of the first and the last layer only",
       [](Chain& c) {
         c.input(8, 16, 64);
         c.recurrent("r0", {64, 48, 1, 16}, "in");
         // r1's 8-bit outputs pass the last-layer test, so only its 16-bit input from r0 is
         // refused.
         c.recurrent("r1", {64, 8}, "r0");
       },
       on("r1", "For intermediate StatefulRecurrent layer, input must be 8-bit. got( 16)."), "r1"},
      // A chain that starts after a layer left to the CPU takes its input
      // from that layer: the input checks are the starting layer's.
      {"a chain starting after another recurrent layer",
       [](Chain& c) {
         c.input(8, 8, 4);
         // front's 512 output channels become r0's input channels, and with 8-bit values the limit
         // is 256.
         c.recurrent("front", {8, 512}, "in");
         c.recurrent("r0", {8, 4}, "front");
       },
       on("r0", "The maximum input channels for 8-bit input is 256 (got 512)."), "r0"},
      {"16-bit input of 256 channels",
       [](Chain& c) {
         // 256 channels of 2 bytes give 512 bytes a step, equal to the step-size limit, so only
         // the 16-bit channel limit of 128 fails.
         c.input(16, 16, 256);
         c.recurrent("r0", {}, "in");
       },
       on("r0", "The maximum input channels for 16-bit input is 128 (got 256)."), "r0"},
      {"16-bit input of 512 channels: step size, channels, then EVSRAM",
       [](Chain& c) {
         // 512 channels of 2 bytes give 1024 bytes a step, over the 512-byte limit, and all three
         // failures are reported together.
         c.input(16, 16, 512);
         c.recurrent("r0", {}, "in");
       },
       on("r0", "The maximum input size (timesteps * channels) is 512 bytes (got 1024). The maximum input channels "
                "for 16-bit input is 128 (got 512). EVSRAM size exceeds max limit of 256 32-bit words for TNP-R "
                "(got 512)."),
       "r0"},
      {"input channels and time steps not powers of two",
       [](Chain& c) {
         // Both 12 and 48 fail the power-of-two rule; the channel message comes before the
         // time-step message.
         c.input(8, 12, 48);
         c.recurrent("r0", {}, "in");
       },
       on("r0", "The number of input channels must be a power of 2. (got 48). Time steps must be a power of 2. "
                "(got 12)."),
       "r0"},
      {"ReLU max values: one failure per variable",
       [](Chain& c) {
         // 3 output channels give each variable three elements; the fifth field set to 1 is the
         // case the messages call ReLU.
         standard(c, {64, 3, 1, 8, 1});
         // Index 2's 90 also differs from 127 but is not reported: each variable names only its
         // first offending element.
         c.set<uint8_t>("r0", "max_value", {127, 100, 90});
         c.set<uint8_t>("r0", "max_value_shift", {31, 31, 30});
       },
       on("r0", "When activation is ReLU, all max_value elements must be 127 (got 100 at index 1). When activation "
                "is ReLU, all max_value_shift elements must be 31 (got 30 at index 2)."),
       "r0"},
      {"variables wider than their fields",
       [](Chain& c) {
         standard(c);
         // 40 needs 7 bits as a signed value, against a 6-bit field (range -32 to 31); -17 needs 6
         // bits, against a 5-bit field (range -16 to 15).
         c.set<int8_t>("r0", "new_state_shift", {40});
         c.set<int8_t>("r0", "internal_state_outputs_shift", {-17});
       },
       on("r0", "The variable new_state_shift should only contain signed values that use no more than 6-bit, 7 "
                "detected. The variable internal_state_outputs_shift should only contain signed values that use no "
                "more than 5-bit, 6 detected."),
       "r0"},
      {"a failing layer ends the walk",
       [](Chain& c) {
         c.input(8, 16, 64);
         c.recurrent("r0", {48}, "in");
         // Since r0 already fails, r1's differing 128 state channels are never reported.
         c.recurrent("r1", {128}, "r0");
       },
       on("r0", "State channels must be a power of 2. (got 48)."), "r0"},
  };
  expect_statuses(rows);
}

TEST(TnpRConstraints, TheLayerThatEndsTheChain) {
  // in (16-bit, T steps, 1 channel) -> r0 (1 output channel, 32-bit) -> post
  auto post_chain = [](int steps) {
    return [steps](Chain& c) {
      // The input is 8-bit with 8 channels; the rows vary only the number of steps. r0 has 8 state
      // channels, 1 output channel, subsample 1 and 32-bit outputs.
      c.input(8, steps, 8);
      c.recurrent("r0", {8, 1, 1, 32}, "in");
      c.post_processing("post", "r0");
    };
  };
  const std::vector<ConstraintRow> rows = {
      {"128 steps", post_chain(128), "Success.", ""},
      {"2 steps", post_chain(2), on("post", "Timesteps dimension must be at least 3 (got 2)."), "post"},
      {"256 steps", post_chain(256), on("post", "Timesteps dimension must be at most 128 (got 256)."), "post"},
      {"two channels",
       [](Chain& c) {
         c.input(8, 8, 8);
         c.recurrent("r0", {8, 2, 1, 32}, "in");
         c.post_processing("post", "r0");
       },
       on("post", "WispPostProcessing layer input must have a single channel (got 2)."), "post"},
      {"output rescale of the layer before",
       [post_chain](Chain& c) {
         post_chain(8)(c);
         // The rescale checks fall on r0, the layer before the stage, and not on post.
         c.set<uint8_t>("r0", "output_scales", {2});
         c.set<int8_t>("r0", "output_shift", {-1});
       },
       on("r0", "Output scales must be 1 for the last StatefulRecurrent layer before a WispPostProcessing layer "
                "(got 2). Output shift must be 0 for the last StatefulRecurrent layer before a WispPostProcessing "
                "layer (got -1)."),
       "r0"},
      {"a layer after the post-processing",
       [post_chain](Chain& c) {
         post_chain(8)(c);
         // A layer after the stage makes the stage itself fail, so the status names post, not deq.
         c.dequantizer("deq", "post");
       },
       on("post", "Dequantizer/WispPostProcessing must be the last layer."), "post"},
  };
  expect_statuses(rows);
  Chain chain;
  standard(chain);
  // A Dequantizer at the end passes this check on its own.
  EXPECT_EQ(wisp::check_post_processing_layer(*chain["deq"]), MappingStatus::success());
  // Anything else at the end of a chain is refused, with the stage's checks.
  const MappingStatus other = wisp::check_post_processing_layer(*chain["r0"]);
  // r0 keeps the default 64 output channels, so the refusal also carries the stage's
  // single-channel failure.
  EXPECT_EQ(other.to_string(),
            on("r0", "Only a Dequantizer or a WispPostProcessing is allowed a the end of a serie of StatefulRecurrent "
                     "layers. WispPostProcessing layer input must have a single channel (got 64)."));
}

TEST(TnpRConstraints, ChainLengthAndMemoryLimits) {
  Chain nine;
  nine.input(8, 4, 8);
  std::string last = "in";
  for (int i = 0; i < 9; ++i) {
    nine.recurrent("r" + std::to_string(i), {16, 8}, last);
    last = "r" + std::to_string(i);
  }
  // Nine layers exceed the limit of 8. This failure belongs to no layer: layer_name stays empty
  // and the text has no "Cannot map layer" prefix.
  const MappingStatus too_long = wisp::check_tnp_r_constraints(wisp_limits(), *nine["r0"]);
  EXPECT_TRUE(too_long.failed);
  EXPECT_EQ(too_long.layer_name, "");
  EXPECT_EQ(too_long.to_string(), "A model cannot have more that 8 StatefulRecurrent layers.");

  // FSRAM of the standard chain: 64 x 8 + 64 x 8 = 1024 words. A size equal
  // to its limit fits.
  Chain chain;
  standard(chain);
  HardwareConstraints limits = wisp_limits();
  // A size equal to its limit passes, so only a size strictly above the limit fails; 1023 then
  // fails below.
  limits.fsram_64b_words = 1024;
  EXPECT_FALSE(wisp::check_tnp_r_constraints(limits, *chain["r0"]).failed);
  limits.fsram_64b_words = 1023;
  // The expected text lists the STSRAM failure before the FSRAM one.
  limits.stsram_32b_words = 10;
  EXPECT_EQ(wisp::check_tnp_r_constraints(limits, *chain["r0"]).to_string(),
            on("r0", "STSRAM size exceeds max limit of 10 32-bit words for TNP-R (got 64). FSRAM size exceeds max "
                     "limit of 1023 64-bit words for TNP-R (got 1024)."));
  // Memory failures follow those of the walk.
  limits = wisp_limits();
  // On the over-long chain the TSRAM failure is appended after the count failure, so both kinds
  // are reported together.
  limits.tsram_51b_words = 1;
  EXPECT_EQ(wisp::check_tnp_r_constraints(limits, *nine["r0"]).to_string(),
            "A model cannot have more that 8 StatefulRecurrent layers. TSRAM size exceeds max limit of 1 51-bit words "
            "for TNP-R (got 225).");
}

TEST(TnpRConstraints, StartMustBeARecurrentLayer) {
  Chain chain;
  standard(chain);
  try {
    // deq has no stateful_channels parameter, so looking it up throws std::invalid_argument
    // instead of returning a failed status.
    wisp::check_tnp_r_constraints(wisp_limits(), *chain["deq"]);
    // Reached only if the call returned without throwing.
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Key stateful_channels not found");
  }
}

}  // namespace
}  // namespace lumeq
