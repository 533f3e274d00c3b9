#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "common/seeded_variables.h"
#include "mapping/layer_graph.h"
#include "mapping/layer_mapping.h"
#include "mapping/sequence.h"
#include "mapping/skip_numbers.h"
#include "program/program_info.h"
#include "v2/fnp_memory_formatting.h"
#include "v2_device.h"

namespace lumeq {
namespace {

using testing::Graph;
using testing::Params;

Params input_conv_params(int filters) {
  return {{"input_x", 8},  {"input_y", 8},    {"input_channels", 3}, {"filters", filters}, {"kernel_size", 3},
          {"kernel_stride", 1}, {"padding", 1}, {"pool_type", 0},      {"pool_size", -1},     {"pool_stride", -1},
          {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}};
}

// A tensor like `like`, every element `value`.
std::shared_ptr<Dense> filled(const Dense& like, int value) {
  std::mt19937 unused;
  return testing::seeded_like(like, value, value, &unused);
}

// Weights and scales of 1 in every layer of the model, so that no check
// refuses a layer for zero weights.
void set_unit_variables(Model& model) {
  for (const auto& layer : model.get_layers()) {
    Variables& vars = layer->variables();
    for (const auto& name : vars.names()) {
      if (name == "weights" || name.find("scales") != std::string::npos) {
        vars.set(name, filled(*vars.get(name), 1));
      }
    }
  }
}

// The reader refuses a program whose version string is not the library's.
ProgramInfo info_of(const Sequence& sequence) {
  const ByteView program = sequence.program();
  return ProgramInfo(program.data, program.size);
}

std::vector<std::string> names_of(const std::vector<std::shared_ptr<Sequence>>& sequences) {
  std::vector<std::string> names;
  for (const auto& s : sequences) names.push_back(s->name());
  return names;
}

// Maps on hardware only; a refusal fails the test with its message.
void map_on_hardware(Model& model, std::shared_ptr<Device> device = v2_test::v2_device()) {
  try {
    model.map(std::move(device), true, nullptr);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

// Two nodes of four NPs: six CNPs, two FNP3 or TNP-B NPs.
std::shared_ptr<Device> one_column_device() {
  return std::make_shared<testing::FakeDevice>(Proto_v2, v2_test::v2_mesh(true, 1));
}

// Maps the model on hardware only into a single sequence and reads its
// program; an empty, invalid view when there is not exactly one.
ProgramInfo single_program(Model& model, std::shared_ptr<Device> device = v2_test::v2_device()) {
  map_on_hardware(model, std::move(device));
  const auto& sequences = model.sequences();
  EXPECT_EQ(sequences.size(), 1u);
  return sequences.size() == 1 ? info_of(*sequences[0]) : ProgramInfo();
}

TEST(V2EndToEnd, ImageToClassesOnOneSequence) {
  Graph g;
  g.add(LayerType::InputConv2D, input_conv_params(8), "IC");
  g.add(LayerType::Conv2D, testing::conv_params(16), "C");
  g.add(LayerType::DepthwiseConv2D, testing::depthwise_params(), "D");
  g.add(LayerType::Dense1D, testing::dense_params(10), "F");
  g.add(LayerType::Dequantizer, {}, "Q");
  set_unit_variables(g.model());
  map_on_hardware(g.model());
  const auto& sequences = g.model().sequences();
  ASSERT_EQ(names_of(sequences), std::vector<std::string>{"HW/IC-Q"});
  const ProgramInfo info = info_of(*sequences[0]);
  ASSERT_TRUE(info.is_valid());
  EXPECT_EQ(info.device_version(), Proto_v2);
  EXPECT_EQ(info.input_dims(), Shape({8, 8, 3}));
  EXPECT_EQ(info.output_dims(), Shape({1, 1, 10}));
  EXPECT_EQ(info.number_of_passes(), 1u);
  EXPECT_TRUE(info.input_is_dense());
  EXPECT_TRUE(info.output_is_dense());
  ASSERT_EQ(info.epg_registers().size(), 6u);
  EXPECT_EQ(info.epg_registers()[0].value(), 0x21200u);
  const auto& conv = *layer_mapping(*g["C"]).components;
  ASSERT_FALSE(conv.empty());
  const uint8_t low = std::min_element(conv.begin(), conv.end(), [](const hw::Component& a, const hw::Component& b) {
                        return a.ident.col < b.ident.col;
                      })->ident.col;
  EXPECT_EQ(info.epg_registers()[2].value() >> 16 & 0xFF, low);
  // One NP reads the whole 8x8x8 input: rows of 8 bytes per channel, 128
  // words; 3x3x8 weights of 16 filters in 96 words of 100 bits.
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0].mem_info.input_size, 512u);
  EXPECT_EQ(conv[0].mem_info.weight_size, 1200u);
  // The FNP3 reads 8x8x16 bytes and keeps its weights inside.
  const auto& dense = *layer_mapping(*g["F"]).components;
  ASSERT_EQ(dense.size(), 1u);
  EXPECT_EQ(dense[0].type, hw::Type::FNP3);
  EXPECT_EQ(dense[0].mem_info.input_size, 1024u);
  EXPECT_GT(dense[0].mem_info.weight_size, 0u);
  EXPECT_EQ(dense[0].mem_info.external_size, 0u);
}

TEST(V2EndToEnd, SkipConnectionThroughAnAdd) {
  Graph g;
  testing::build_short_skip(&g);
  set_unit_variables(g.model());
  const ProgramInfo info = single_program(g.model());
  ASSERT_TRUE(info.is_valid());
  EXPECT_EQ(info.input_dims(), Shape({8, 8, 4}));
  EXPECT_EQ(info.output_dims(), Shape({8, 8, 8}));
  const LayerMapping& c1 = layer_mapping(*g["C1"]);
  const hw::Component* store = c1.skipdma_store();
  ASSERT_NE(store, nullptr);
  // 8x8x8 bytes a frame, kept for 3 frames plus the depth gap of 1.
  EXPECT_EQ(store->mem_info.external_size, 128u * 4 * 4);
  EXPECT_NE(layer_mapping(*g["C3"]).skipdma_load(), nullptr);
}

TEST(V2EndToEnd, DeepResidualChainsMapInHybridMode) {
  // On the 32 NPs of the mesh, 35 or 40 blocks are more than one program
  // can hold; a chain whose every block output forks cannot be cut, so
  // hybrid mode runs what the device cannot take on the CPU, and never
  // numbers two skip connections alike.
  for (int blocks : {35, 40}) {
    SCOPED_TRACE(blocks);
    Graph g;
    testing::residual_chain(&g, blocks);
    set_unit_variables(g.model());
    EXPECT_NO_THROW(g.model().map(v2_test::v2_device(), false, nullptr));
    EXPECT_FALSE(g.model().sequences().empty());
    testing::expect_no_skip_number_twice(g.model().sequences());
  }
}

// I (58x9x3) -> Conv2D "a" and Conv2D "s" both reading I -> Add(a, s) ->
// `tail`: a shortcut taken from the model's input.
void shortcut_from_input(Graph* g, LayerType tail) {
  g->add(LayerType::InputData, testing::input_params(58, 9, 3), "I");
  g->add(LayerType::Conv2D, testing::conv_params(8), "a");
  g->add(LayerType::Conv2D, testing::conv_params(8), "s", {"I"});
  g->add(LayerType::Add, testing::add_params(), "A", {"a", "s"});
  g->add(tail, tail == LayerType::Dense1D ? testing::dense_params(5) : testing::conv_params(8), "T");
  testing::seed_variables(g->model(), 25);
}

TEST(V2EndToEnd, ShortcutFromTheInputRunsOnTheCpu) {
  // The input enters a sequence at one layer: hardware only refuses the
  // first reader, naming the other; hybrid mode keeps the whole block on the
  // CPU and computes what the CPU alone computes.
  for (LayerType tail : {LayerType::Conv2D, LayerType::Dense1D}) {
    SCOPED_TRACE(static_cast<int>(tail));
    Graph g;
    shortcut_from_input(&g, tail);
    test::expect_error<std::runtime_error>(
        [&] { g.model().map(one_column_device(), true, nullptr); },
        "Cannot map layer 'a'. The input of the model also feeds layer 's', but it enters a hardware sequence at "
        "one layer only.");

    std::mt19937 random(7);
    const std::shared_ptr<const Dense> inputs = testing::seeded_like(
        *Dense::create(TensorType::uint8, Shape{2, 58, 9, 3}, Dense::Layout::RowMajor), 0, 255, &random);
    g.model().map(nullptr, false, nullptr);
    const auto on_cpu = g.model().forward(inputs, 0);
    g.model().map(one_column_device(), false, nullptr);
    EXPECT_EQ(names_of(g.model().sequences()), std::vector<std::string>{"SW/a-T"});
    EXPECT_TRUE(*g.model().forward(inputs, 0) == *on_cpu);
  }
}

TEST(V2EndToEnd, BufferTempConvOnTnpB) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C");
  g.add(LayerType::BufferTempConv, testing::temporal_params(8, 3), "T");
  g.add(LayerType::Conv2D, testing::conv_params(4), "C2");
  set_unit_variables(g.model());
  const ProgramInfo info = single_program(g.model());
  ASSERT_TRUE(info.is_valid());
  EXPECT_EQ(info.output_dims(), Shape({8, 8, 4}));
  const auto& temporal = *layer_mapping(*g["T"]).components;
  ASSERT_FALSE(temporal.empty());
  // Four frames of 8x8x8 bytes, in the NP and in the store that keeps
  // the frames between runs.
  ASSERT_EQ(temporal.size(), 1u);
  EXPECT_EQ(temporal[0].type, hw::Type::TNP_B);
  EXPECT_EQ(temporal[0].mem_info.input_size, 128u * 4 * 4);
  EXPECT_GT(temporal[0].mem_info.weight_size, 0u);
  const hw::Component* store = layer_mapping(*g["T"]).skipdma_store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->mem_info.external_size, 128u * 4 * 4);
}

Params with_activation(Params params, ActivationType activation) {
  params["activation"] = static_cast<int>(activation);
  return params;
}

// I (8x8x4) -> C1 -> F (Dense1D, activation given) -> C... none: F ends it.
void conv_then_dense(Graph* g, ActivationType conv_activation, ActivationType dense_activation) {
  g->add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  g->add(LayerType::Conv2D, with_activation(testing::conv_params(8), conv_activation), "C1");
  g->add(LayerType::Dense1D, with_activation(testing::dense_params(10), dense_activation), "F");
  set_unit_variables(g->model());
}

TEST(V2EndToEnd, RefusedLayersRunInSoftware) {
  Graph g;
  conv_then_dense(&g, ActivationType::ReLU, ActivationType::LUT);
  g.model().map(v2_test::v2_device(), false, nullptr);
  const auto& sequences = g.model().sequences();
  EXPECT_EQ(names_of(sequences), (std::vector<std::string>{"HW/C1", "SW/F"}));
  EXPECT_EQ(sequences[0]->backend(), BackendType::Hardware);
  EXPECT_EQ(sequences[1]->backend(), BackendType::Software);
  const ProgramInfo info = info_of(*sequences[0]);
  ASSERT_TRUE(info.is_valid());
  EXPECT_EQ(info.output_dims(), Shape({8, 8, 8}));
}

TEST(V2EndToEnd, RefusalsOfTheCheckerOnHardwareOnly) {
  struct Case {
    ActivationType conv, dense;
    bool lut;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ActivationType::ReLU, ActivationType::LUT, true,
       "Cannot map layer 'F'. Does not support activation type 'LUT'."},
      {ActivationType::LUT, ActivationType::NoActivation, false,
       "Cannot map layer 'C1'. Lookup tables are missing on some NPs."},
      {ActivationType::ReLU, ActivationType::LUT, false,
       "Cannot map layer 'F'. Does not support activation type 'LUT'. Lookup tables are missing on some NPs."},
  };
  for (const Case& c : cases) {
    Graph g;
    conv_then_dense(&g, c.conv, c.dense);
    test::expect_error<std::runtime_error>([&] { g.model().map(v2_test::v2_device(c.lut), true, nullptr); },
                                           c.message);
  }
}

TEST(V2EndToEnd, DenseFirstReadsItsInputFlattened) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(4, 4, 8), "I");
  g.add(LayerType::Dense1D, testing::dense_params(16), "F1");
  g.add(LayerType::Dense1D, testing::dense_params(10), "F2");
  set_unit_variables(g.model());
  const ProgramInfo info = single_program(g.model());
  ASSERT_TRUE(info.is_valid());
  EXPECT_EQ(info.input_dims(), Shape({1, 1, 128}));
  EXPECT_EQ(info.output_dims(), Shape({1, 1, 10}));
  ASSERT_EQ(info.epg_registers().size(), 6u);
  EXPECT_EQ(info.epg_registers()[0].value(), 0x21202u);  // the first layer runs on an FNP
}

TEST(V2EndToEnd, ModelLargerThanTheMeshRunsInPasses) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  for (int i = 0; i < 8; ++i) {
    g.add(LayerType::Conv2D, testing::conv_params(8), "C" + std::to_string(i));
  }
  set_unit_variables(g.model());
  const ProgramInfo info = single_program(g.model(), one_column_device());
  ASSERT_TRUE(info.is_valid());
  EXPECT_GT(info.number_of_passes(), 1u);
  EXPECT_EQ(info.output_dims(), Shape({8, 8, 8}));
}

TEST(V2EndToEnd, HrcSkipConnectionAndDenseAcrossPasses) {
  Graph g;
  g.add(LayerType::InputConv2D, input_conv_params(8), "IC");
  for (int i = 0; i < 8; ++i) {
    g.add(LayerType::Conv2D, testing::conv_params(8), "C" + std::to_string(i));
  }
  g.add(LayerType::Conv2D, testing::conv_params(8), "X1");
  g.add(LayerType::Conv2D, testing::conv_params(8), "X2");
  g.add(LayerType::Add, testing::add_params(), "A", {"X2", "X1"});
  g.add(LayerType::Conv2D, testing::conv_params(8), "X3");
  g.add(LayerType::Dense1D, testing::dense_params(8), "F");
  g.add(LayerType::Dequantizer, {}, "Q");
  set_unit_variables(g.model());
  map_on_hardware(g.model(), one_column_device());
  const auto& sequences = g.model().sequences();
  ASSERT_EQ(names_of(sequences), std::vector<std::string>{"HW/IC-Q"});
  const ProgramInfo info = info_of(*sequences[0]);
  ASSERT_TRUE(info.is_valid());
  EXPECT_EQ(info.number_of_passes(), 2u);
  EXPECT_EQ(info.input_dims(), Shape({8, 8, 3}));
  EXPECT_EQ(info.output_dims(), Shape({1, 1, 8}));
  // Across passes a skip store keeps two frames.
  const hw::Component* store = layer_mapping(*g["X1"]).skipdma_store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->mem_info.external_size, 128u * 2 * 4);
}

TEST(V2EndToEnd, TransposedConvolutions) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C");
  Params depthwise = {{"kernel_size", 3}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}};
  Params full = depthwise;
  full["filters"] = 8;
  g.add(LayerType::Conv2DTranspose, full, "T");
  g.add(LayerType::DepthwiseConv2DTranspose, depthwise, "DT");
  set_unit_variables(g.model());
  const ProgramInfo info = single_program(g.model());
  ASSERT_TRUE(info.is_valid());
  EXPECT_EQ(info.output_dims(), Shape({32, 32, 8}));
  for (const auto& c : *layer_mapping(*g["DT"]).components) {
    EXPECT_GT(c.mem_info.weight_size, 0u);
  }
}

TEST(V2EndToEnd, FourBitOutputsIntoADenseAcrossPasses) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  for (int i = 0; i < 6; ++i) {
    g.add(LayerType::Conv2D, testing::conv_params(8), "C" + std::to_string(i));
  }
  Params four_bit = testing::conv_params(8);
  four_bit["output_bits"] = 4;
  g.add(LayerType::Conv2D, four_bit, "C6");
  Params dense = testing::dense_params(8);
  dense["weights_bits"] = 4;
  dense["output_bits"] = 4;
  dense["activation"] = 1;
  g.add(LayerType::Dense1D, dense, "F");
  set_unit_variables(g.model());
  const ProgramInfo info = single_program(g.model(), one_column_device());
  ASSERT_TRUE(info.is_valid());
  EXPECT_EQ(info.number_of_passes(), 2u);
  EXPECT_EQ(info.output_dims(), Shape({1, 1, 8}));
}

TEST(V2EndToEnd, LargeDenseKeepsItsWeightsOutsideAnFnp2) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(1, 1, 2048), "I");
  g.add(LayerType::Dense1D, testing::dense_params(1024), "F");
  g.add(LayerType::Dense1D, testing::dense_params(10), "F2");
  set_unit_variables(g.model());
  const ProgramInfo info = single_program(g.model());
  ASSERT_TRUE(info.is_valid());
  EXPECT_EQ(info.output_dims(), Shape({1, 1, 10}));
  const auto& dense = *layer_mapping(*g["F"]).components;
  ASSERT_EQ(dense.size(), 1u);
  EXPECT_EQ(dense[0].type, hw::Type::FNP2);
  EXPECT_EQ(dense[0].mem_info.weight_size, 0u);
  EXPECT_EQ(dense[0].mem_info.external_size, 4 * v2::get_fnp_sram_size(*g["F"]));
  EXPECT_GT(info.fnp2_required_memory(), 0u);
}

}  // namespace
}  // namespace lumeq
