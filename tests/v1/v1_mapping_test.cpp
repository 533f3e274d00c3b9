/*
 * Maps small first-generation models end to end on a fake mesh of an HRC, four CNPs, an FNP3 and
 * an FNP2. Each test reads the program of the resulting sequence through ProgramInfo and checks
 * its input and output types, dimensions, passes and learning flag, or checks the exact refusal
 * message.
 */
#include <gtest/gtest.h>

#include "mapping/fake_device.h"
#include "mapping/layer_graph.h"
#include "mapping/sequence.h"
#include "model/model.h"
#include "program/program_info.h"
#include "schemas/program_generated.h"
#include "v1_fixtures.h"

namespace lumeq {
namespace {

using hw::Ident;
using T = hw::Type;

using v1test::v1_mesh_device;

// Wraps one sequence's program bytes in ProgramInfo so its header fields can be queried.
ProgramInfo info_of(const Sequence& sequence) {
  const ByteView program = sequence.program();
  return ProgramInfo(program.data, program.size);
}

TEST(V1Mapping, ConvolutionThenFullyConnectedOnHardware) {
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 3, 4), "in");
  g.add(LayerType::Convolutional, v1test::conv_params({{"filters", 16}}), "conv");
  g.add(LayerType::FullyConnected, {{"units", 10}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}}, "fc");
  g.model().map(v1_mesh_device(), true, nullptr);

  const auto& sequences = g.model().sequences();
  // The convolution and the dense layer fit one sequence.
  ASSERT_EQ(sequences.size(), 1u);
  const ProgramInfo info = info_of(*sequences[0]);
  EXPECT_EQ(info.inputs_type(), fb::IoType_Dense);
  EXPECT_EQ(info.outputs_type(), fb::IoType_Dense);
  EXPECT_EQ(info.number_of_passes(), 1u);
  EXPECT_EQ(info.output_dims(), (Shape{1, 1, 10}));
}

TEST(V1Mapping, InputConvolutionFirstAndALearningLayerLast) {
  testing::Graph g;
  Layer& hrc = *g.add(LayerType::InputConvolutional, v1test::input_conv_params({{"filters", 8}}), "hrc");
  // The checker refuses an HRC layer whose weights are all zero, so one weight is set to 1 before
  // mapping.
  v1test::edit_variable(hrc, "weights", [](Dense& w) { w.data<int8_t>()[0] = 1; });
  g.add(LayerType::Convolutional, v1test::conv_params({{"act_bits", 1}}), "conv");  // binary spikes
  g.add(LayerType::FullyConnected, {{"units", 10}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}}, "fc");
  // The learning setup must be compiled in before map for the program to report can_learn.
  v1test::compile_for_learning(g.model());
  g.model().map(v1_mesh_device(), true, nullptr);

  const auto& sequences = g.model().sequences();
  ASSERT_EQ(sequences.size(), 1u);
  const ProgramInfo info = info_of(*sequences[0]);
  EXPECT_EQ(info.inputs_type(), fb::IoType_Dense);
  // The first layer is an InputConvolutional layer with no InputData, so the program input is the
  // HRC's own 32x32x3 image.
  EXPECT_EQ(info.input_dims(), (Shape{32, 32, 3}));
  EXPECT_TRUE(info.can_learn());
}

TEST(V1Mapping, InputConvolutionWhoseWindowsEndBeforeTheImageEdge) {
  // SameUpper 3x3 at stride 3 on 9x9 leaves the last column and row unread.
  testing::Graph g;
  Layer& hrc = *g.add(LayerType::InputConvolutional,
                      v1test::input_conv_params({{"input_width", 9}, {"input_height", 9}, {"kernel_width", 3},
                                                 {"kernel_height", 3}, {"stride_x", 3}, {"stride_y", 3},
                                                 {"padding", 2}, {"filters", 8}}),
                      "hrc");
  v1test::edit_variable(hrc, "weights", [](Dense& w) { w.data<int8_t>()[0] = 1; });
  g.model().map(v1_mesh_device(), true, nullptr);
  ASSERT_EQ(g.model().sequences().size(), 1u);
  // 9 / 3 gives 3 outputs per axis, with 8 filters.
  EXPECT_EQ(info_of(*g.model().sequences()[0]).output_dims(), (Shape{3, 3, 8}));
}

TEST(V1Mapping, RefusedLayersNameTheirRule) {
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 3, 4), "in");
  g.add(LayerType::Convolutional, v1test::conv_params({{"padding", 0}}), "conv");
  // map must throw. ADD_FAILURE records the case where it returns normally.
  try {
    g.model().map(v1_mesh_device(), true, nullptr);
    ADD_FAILURE() << "mapped";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot map layer 'conv'. Only padding same is supported.");
  }
}

}  // namespace
}  // namespace lumeq
