/*
 * Tests v1::check_fnp_constraints and the FNP3 SRAM check on a single fully connected layer built
 * by OneLayer from dense_params, comparing the returned status text. check builds the layer from
 * an input shape, an input bitwidth and a hardware version, and tests it against the constraints
 * of a default v1 mesh unless other constraints are given. check_weight writes one weight straight
 * into the layer's storage, which reaches values the variable setters would refuse. The learning
 * test compiles a two-layer graph with unsupervised learning before checking, so the
 * weights-per-neuron rule applies to it.
 */
#include <gtest/gtest.h>

#include "mapping/mesh.h"
#include "model/model.h"
#include "model/variables.h"
#include "v1/fnp_constraint.h"
#include "v1/fnp_recording.h"
#include "v1_fixtures.h"

namespace lumeq {
namespace {

using v1test::edit_variable;
using v1test::OneLayer;
using v1test::Params;

// Constraints derived from a v1 mesh with no components given; CommonRules asserts that its FNP
// input memory is 10752 words.
HardwareConstraints standard_mesh() {
  return HardwareConstraints::from_mesh(IpVersion::v1, Mesh(IpVersion::v1, {}, {}, std::nullopt, {}));
}

// A 4-unit layer with 1-bit weights, activation on and 1-bit activations; entries in changes
// override these defaults.
Params dense_params(const Params& changes = {}) {
  return v1test::with({{"units", 4}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}}, changes);
}

std::string check(const Params& changes, Shape input, int input_bits = 1, HwVersion version = KX400_v1,
                  const HardwareConstraints& constraints = standard_mesh()) {
  OneLayer layer(LayerType::FullyConnected, dense_params(changes), input[0], input[1], input[2], input_bits);
  return v1::check_fnp_constraints(constraints, layer.layer(), version).message;
}

TEST(V1FnpChecks, CommonRules) {
  struct Case {
    Params changes;
    Shape input;
    int input_bits;
    HwVersion version;
    std::string message;
  };
  const std::string too_large = "Input dimensions are too large to fit in a FNP. The maximum value is ";
  // The input size limit depends on the hardware version, 81920 on KX400_v1 and 57334 on Quill_v2,
  // so each limit is probed exactly and one past it.
  const Case cases[] = {
      {{}, Shape{1, 1, 81920}, 1, KX400_v1, "Success."},
      {{}, Shape{1, 1, 81921}, 1, KX400_v1, too_large + "81920."},
      {{}, Shape{1, 1, 57335}, 1, Quill_v2, too_large + "57334."},
      {{}, Shape{1, 1, 3000}, 1, KX400_v1, "Success."},  // no channel limit on a 1 x 1 input
      {{}, Shape{2, 2, 3000}, 1, KX400_v1, "The maximum input channel value is 2048 (got 3000)."},
      {{}, Shape{4, 4, 4}, 3, KX400_v1, "Input bitwidth should be 1, 2 or 4."},
      {{{"weights_bits", 8}}, Shape{4, 4, 4}, 1, KX400_v1, "Weight bits should be between 1 and 4 inclusive."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.changes, c.input, c.input_bits, c.version), c.message) << c.input[2];
  }
  // Shrinking the input memory to 100 words gives 400 bytes. 3200 1-bit inputs fill it exactly,
  // while 3201 inputs need 401 bytes, reported as 404, a whole number of 4-byte words.
  HardwareConstraints small = standard_mesh();
  ASSERT_EQ(small.fnp_input_words, 10752u);
  small.fnp_input_words = 100;
  EXPECT_EQ(check({}, Shape{1, 1, 3200}, 1, KX400_v1, small), "Success.");
  EXPECT_EQ(check({}, Shape{1, 1, 3201}, 1, KX400_v1, small),
            "Input size exceeds memory. Maximum size is 400 bytes. (got 404 bytes).");
}

// A weight of a 4 x 4 x 4 layer set to `value`, written in place: the
// layer's own variable checks would refuse values outside its range, as a
// corrupt model file would not.
std::string check_weight(int weights_bits, int8_t value, int input_bits = 1) {
  OneLayer layer(LayerType::FullyConnected, dense_params({{"weights_bits", weights_bits}}), 4, 4, 4, input_bits);
  // The cast to VariablesImpl reaches the raw weights tensor; element 5 is just one weight of the
  // 4 x 4 x 4 layer.
  dynamic_cast<VariablesImpl&>(layer.layer().variables()).get("weights")->data<int8_t>()[5] = value;
  return v1::check_fnp_constraints(standard_mesh(), layer.layer(), KX400_v1).message;
}

TEST(V1FnpChecks, WeightRange) {
  // 1-bit and 2-bit weights share the range -1 to 1, and 4-bit weights allow -7 to 7; the message
  // quotes the range and the offending value.
  EXPECT_EQ(check_weight(1, 1), "Success.");
  EXPECT_EQ(check_weight(1, -1), "Success.");
  EXPECT_EQ(check_weight(1, 2), "Weights contain values out of range (-1, 1) (e.g.: 2).");
  EXPECT_EQ(check_weight(2, -2), "Weights contain values out of range (-1, 1) (e.g.: -2).");
  EXPECT_EQ(check_weight(2, -1), "Success.");
  EXPECT_EQ(check_weight(4, 7), "Success.");
  EXPECT_EQ(check_weight(4, -7), "Success.");
  EXPECT_EQ(check_weight(4, -8), "Weights contain values out of range (-7, 7) (e.g.: -8).");
  EXPECT_EQ(check_weight(4, 8), "Weights contain values out of range (-7, 7) (e.g.: 8).");
  // A layer failing the common rules gets no weight message.
  EXPECT_EQ(check_weight(4, -8, 3), "Input bitwidth should be 1, 2 or 4.");
}

TEST(V1FnpChecks, LearningWeightsPerNeuron) {
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(1, 1, 64, 1), "in");
  Layer& fc = *g.add(LayerType::FullyConnected, dense_params({{"units", 6}}), "fc");
  // Compiling with LumeqUnsupervised makes the layer able to learn, so the check then compares
  // each neuron's weights against num_weights.
  g.model().compile(*LearningParams::create(LearningType::LumeqUnsupervised,
                                            {{"num_weights", 12.9},
                                             {"num_classes", 0},
                                             {"initial_plasticity", 0.5},
                                             {"learning_competition", 0.25},
                                             {"min_plasticity", 0},
                                             {"plasticity_decay", 1}}));
  ASSERT_TRUE(fc.can_learn());
  EXPECT_EQ(v1::check_fnp_constraints(standard_mesh(), fc, KX400_v1).message, "Success.");
  // One more weight on the last neuron.
  edit_variable(fc, "weights", [](Dense& w) {
    const auto& s = w.strides();
    int8_t* data = w.data<int8_t>();
    // The strides address row 5, the last of the 6 neurons, and the first zero weight in it
    // becomes 1, so that neuron holds one weight more than after compiling.
    for (uint32_t i = 0; i < 64; ++i) {
      int8_t& weight = data[5 * s[0] + i * s[1]];
      if (weight == 0) {
        weight = 1;
        break;
      }
    }
  });
  EXPECT_EQ(v1::check_fnp_constraints(standard_mesh(), fc, KX400_v1).message,
            "The number of weights per neuron should match the num_weights LumeqUnsupervised parameter.");
  // A layer that cannot learn is never counted.
  OneLayer plain(LayerType::FullyConnected, dense_params(), 1, 1, 64, 1);
  EXPECT_FALSE(v1::check_fnp_constraints(standard_mesh(), plain.layer(), KX400_v1).failed);
}

TEST(V1FnpChecks, Fnp3Memory) {
  // 10 units over 100 1-bit inputs take 80 words; a capacity equal to that count passes, and one
  // word less fails.
  OneLayer layer(LayerType::FullyConnected, dense_params({{"units", 10}}), 1, 1, 100, 1);
  const uint32_t words = v1::get_fnp_sram_size(layer.layer());
  ASSERT_EQ(words, 80u);
  HardwareConstraints constraints = standard_mesh();
  constraints.fnp3_sram_words = words;
  EXPECT_TRUE(v1::check_fnp3_sram_size(constraints, layer.layer()));
  constraints.fnp3_sram_words = words - 1;
  EXPECT_FALSE(v1::check_fnp3_sram_size(constraints, layer.layer()));
}

}  // namespace
}  // namespace lumeq
