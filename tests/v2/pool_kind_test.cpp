// A pool_type that names no pooling kind (neither Max nor Average) runs
// unpooled on the CPU; on the second generation such a layer maps as its
// twin with pool_type 0 does, program for program, in hybrid and in
// hardware-only mode.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_error.h"
#include "common/seeded_variables.h"
#include "mapping/layer_graph.h"
#include "mapping/sequence.h"
#include "model/layer_enums.h"
#include "v2_device.h"

namespace lumeq {
namespace {

using testing::Graph;
using testing::Params;

struct Pooling {
  const char* name;
  int size;
  int stride;
};

// Poolings that keep a 1x1 map as it is, so that the layer builds whatever
// its pool_type.
const Pooling kGlobal{"global window", -1, -1};
const Pooling kTwoByTwo{"2/2 window", 2, 2};

// A model whose layer "p" pools with `pool_type` over a 1x1 map.
struct Shape1x1 {
  const char* name;
  std::function<void(Graph*, int pool_type, const Pooling&)> build;
};

Params pooled(Params params, int pool_type, const Pooling& pooling) {
  params["pool_type"] = pool_type;
  params["pool_size"] = pooling.size;
  params["pool_stride"] = pooling.stride;
  return params;
}

void conv2d(Graph* g, int pool_type, const Pooling& pooling) {
  g->add(LayerType::InputData, testing::input_params(1, 1, 8), "in");
  g->add(LayerType::Conv2D, pooled(testing::conv_params(8), pool_type, pooling), "p");
}

void depthwise(Graph* g, int pool_type, const Pooling& pooling) {
  g->add(LayerType::InputData, testing::input_params(1, 1, 8), "in");
  g->add(LayerType::DepthwiseConv2D, pooled(testing::depthwise_params(), pool_type, pooling), "p");
}

// A 5x5 image through a 5x5 kernel at stride 5: a 1x1 map on the HRC.
void input_conv2d_activated(Graph* g, int pool_type, const Pooling& pooling, ActivationType activation) {
  const Params params{{"input_x", 5},       {"input_y", 5},      {"input_channels", 3}, {"filters", 8},
                      {"kernel_size", 5},   {"kernel_stride", 5}, {"padding", 1},        {"output_bits", 8},
                      {"buffer_bits", 32},  {"activation", static_cast<int>(activation)}};
  g->add(LayerType::InputConv2D, pooled(params, pool_type, pooling), "p");
}

void input_conv2d(Graph* g, int pool_type, const Pooling& pooling) {
  input_conv2d_activated(g, pool_type, pooling, ActivationType::ReLU);
}

struct Mapped {
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> programs;
};

Mapped map_model(Model& model, bool hw_only) {
  model.map(v2_test::v2_device(), hw_only, nullptr);
  Mapped mapped;
  for (const auto& sequence : model.sequences()) {
    mapped.names.push_back(sequence->name());
    const ByteView program = sequence->program();
    mapped.programs.emplace_back(program.data, program.data + program.size);
  }
  return mapped;
}

// `model` maps as `twin` does, program for program, `twin` on the hardware.
void expect_maps_as_twin(Model& model, Model& twin, bool hw_only) {
  const Mapped expected = map_model(twin, hw_only);
  ASSERT_FALSE(expected.names.empty());
  EXPECT_EQ(expected.names.back().substr(0, 3), "HW/");
  Mapped got;
  try {
    got = map_model(model, hw_only);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return;
  }
  EXPECT_EQ(got.names, expected.names);
  EXPECT_TRUE(got.programs == expected.programs);
}

// One sample of the first layer's input shape, seeded values.
std::shared_ptr<const Dense> sample(Model& model) {
  const Shape shape = model.get_layers().front()->input_dimensions().front();
  auto x = Dense::create(TensorType::uint8, Shape{1, shape[0], shape[1], shape[2]}, Dense::Layout::RowMajor);
  for (uint64_t i = 0; i < x->size(); ++i) x->data<uint8_t>()[i] = static_cast<uint8_t>(37 * i + 11);
  return std::shared_ptr<const Dense>(std::move(x));
}

TEST(V2PoolKind, AnUnknownPoolTypeMapsAsItsUnpooledTwin) {
  const std::vector<Shape1x1> shapes = {{"Conv2D", conv2d}, {"DepthwiseConv2D", depthwise},
                                        {"InputConv2D", input_conv2d}};
  for (const Shape1x1& shape : shapes) {
    for (const Pooling& pooling : {kGlobal, kTwoByTwo}) {
      for (const int pool_type : {3, -1}) {
        for (const bool hw_only : {false, true}) {
          SCOPED_TRACE(std::string(shape.name) + ", " + pooling.name + ", pool_type " + std::to_string(pool_type) +
                       (hw_only ? ", hardware only" : ", hybrid"));
          Graph twin;
          shape.build(&twin, 0, pooling);
          Graph g;
          shape.build(&g, pool_type, pooling);
          testing::seed_variables(twin.model(), 7);
          testing::seed_variables(g.model(), 7);

          // On the CPU the layer runs unpooled, as the twin does.
          const auto x = sample(g.model());
          EXPECT_TRUE(*g.model().forward(x, 0) == *twin.model().forward(x, 0));

          expect_maps_as_twin(g.model(), twin.model(), hw_only);
        }
      }
    }
  }
}

// A CNP does not pool at stride 2, and the check reads any pool_type but 0
// as a pooling: the layer is refused with the checker's text, and hybrid
// mode runs it on the CPU.
TEST(V2PoolKind, AnUnknownPoolTypeAtStrideTwoRunsOnTheCpu) {
  for (const int pool_type : {3, -1}) {
    SCOPED_TRACE(pool_type);
    Graph g;
    g.add(LayerType::InputData, testing::input_params(8, 8, 8), "in");
    Params params = pooled(testing::conv_params(8), pool_type, Pooling{"1/1 window", 1, 1});
    params["kernel_stride"] = 2;
    g.add(LayerType::Conv2D, params, "p");
    testing::seed_variables(g.model(), 7);
    test::expect_error<std::runtime_error>([&] { map_model(g.model(), true); },
                                           "Cannot map layer 'p'. The CNP cannot support both pooling and stride.");
    EXPECT_EQ(map_model(g.model(), false).names, std::vector<std::string>{"SW/p"});
  }
}

// The HRC's pooling window and stride fields hold 4 bits. An InputConv2D on
// a 1x1 map, its window and its stride each 15, 16, 100 or the global -1:
// unpooled (pool_type 0, or 3 which names no kind) it maps whatever window
// it names, with the program of the unpooled layer of the default window -1;
// a max pooling the HRC does not run is refused by the HRC check, and hybrid
// mode runs the layer on the CPU; an InputConv2D never averages, so
// pool_type 2 is refused when the layer is made.
TEST(V2PoolKind, InputConv2DPoolingWiderThanTheHrcFields) {
  const std::string incoherent =
      "Incoherent pooling parameters: pool_size should be -1 when pool_type is set to PoolType.NoPooling or "
      "PoolType.Average, or should be > 0 when pool_type is set to PoolType.Max.";
  const int values[] = {15, 16, 100, -1};
  for (const ActivationType activation : {ActivationType::ReLU, ActivationType::LUT}) {
    for (const int pool_type : {0, 1, 2, 3}) {
      for (const int size : values) {
        for (const int stride : values) {
          const Pooling pooling{"", size, stride};
          SCOPED_TRACE((activation == ActivationType::LUT ? "LUT, pool_type " : "ReLU, pool_type ") +
                       std::to_string(pool_type) + ", window " + std::to_string(size) + ", stride " +
                       std::to_string(stride));
          auto build = [&](Graph* g) { input_conv2d_activated(g, pool_type, pooling, activation); };
          std::string made_error;
          if (pool_type == 2) {
            made_error = "InputConv2D can't perform a Global Average Pooling.";
          } else if (pool_type == 1 && size <= 0) {
            made_error = incoherent;
          } else if (pool_type == 1 && stride > size) {
            made_error = "Parameter pool_stride cannot be higher than pool_size.";
          }
          if (!made_error.empty()) {
            test::expect_error<std::invalid_argument>([&] { Graph g; build(&g); }, made_error);
            continue;
          }
          Graph g;
          build(&g);
          testing::seed_variables(g.model(), 7);

          if (pool_type == 1) {
            std::string refusal = "Cannot map layer 'p'. Unsupported max-pooling size, max-pooling stride "
                                  "combinaison. The only supported combinaison of (Pool_size, Pool_stride) are "
                                  ":(2, 2) or (3, 2). Received (" +
                                  std::to_string(size) + ", " + std::to_string(stride) + ").";
            if (activation == ActivationType::LUT) refusal += " Max pooling is not supported with activation LUT.";
            test::expect_error<std::runtime_error>([&] { map_model(g.model(), true); }, refusal);
            const auto x = sample(g.model());
            const auto on_cpu = g.model().forward(x, 0);
            EXPECT_EQ(map_model(g.model(), false).names, std::vector<std::string>{"SW/p"});
            EXPECT_TRUE(*g.model().forward(x, 0) == *on_cpu);
            continue;
          }

          Graph twin;
          input_conv2d_activated(&twin, 0, kGlobal, activation);
          testing::seed_variables(twin.model(), 7);
          for (const bool hw_only : {false, true}) {
            SCOPED_TRACE(hw_only ? "hardware only" : "hybrid");
            expect_maps_as_twin(g.model(), twin.model(), hw_only);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumeq
