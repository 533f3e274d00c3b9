// A pool_type that names no pooling kind (neither Max nor Average) runs
// unpooled on the CPU; on the second generation such a layer maps as its
// twin with pool_type 0 does, program for program, in hybrid and in
// hardware-only mode.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/expect_error.h"
#include "common/seeded_variables.h"
#include "mapping/layer_graph.h"
#include "mapping/sequence.h"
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
void input_conv2d(Graph* g, int pool_type, const Pooling& pooling) {
  const Params params{{"input_x", 5},       {"input_y", 5},      {"input_channels", 3}, {"filters", 8},
                      {"kernel_size", 5},   {"kernel_stride", 5}, {"padding", 1},        {"output_bits", 8},
                      {"buffer_bits", 32},  {"activation", 1}};
  g->add(LayerType::InputConv2D, pooled(params, pool_type, pooling), "p");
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

          const Mapped expected = map_model(twin.model(), hw_only);
          ASSERT_FALSE(expected.names.empty());
          EXPECT_EQ(expected.names.back().substr(0, 3), "HW/");
          Mapped got;
          try {
            got = map_model(g.model(), hw_only);
          } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
          }
          EXPECT_EQ(got.names, expected.names);
          EXPECT_TRUE(got.programs == expected.programs);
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

}  // namespace
}  // namespace lumeq
