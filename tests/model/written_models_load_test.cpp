// Every model the writer writes reads back: long chains of layers that hold
// little or nothing (a record of 150 bytes to 1 KB each, while a layer takes
// 1 to 7 KB in memory), and models whose layers were renamed
// after they were added, which the writer refuses rather than write what
// would read back as another model or not at all.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "layers/layer_test_util.h"
#include "model/bounded_read.h"
#include "model/model.h"
#include "model/round_trip.h"

namespace lumeq {
namespace {

using namespace testing_util;
using namespace round_trip;

constexpr int kLength = 3000;

std::shared_ptr<Layer> unnamed(LayerType type, const Params& params = {}) { return make(type, params, ""); }

// InputData of `side` x `side` x `channels` unsigned 8-bit values.
std::shared_ptr<Layer> unnamed_input(int side, int channels) {
  return unnamed(LayerType::InputData, {{"input_bits", 8},
                                        {"input_width", side},
                                        {"input_height", side},
                                        {"input_channels", channels},
                                        {"input_signed", 0}});
}

std::unique_ptr<Model> input_then_convolution() {
  auto model = Model::create();
  model->add(unnamed_input(2, 4));
  Params conv = valid_params(LayerType::Conv2D);
  conv["kernel_size"] = 1;
  conv["filters"] = 4;
  model->add(unnamed(LayerType::Conv2D, conv));
  return model;
}

// `c` = Conv2D 1 x 1, then `kLength` layers of `type`, each fed by the one
// before and by `c`.
std::unique_ptr<Model> fed_by_the_convolution(LayerType type) {
  auto model = input_then_convolution();
  const auto c = model->get_layer(1);
  for (int i = 0; i < kLength; ++i) {
    const auto previous = model->get_layer(model->get_layer_count() - 1);
    model->add(unnamed(type, valid_params(type)), {previous, c});
  }
  return model;
}

std::unique_ptr<Model> quantizer_then_dequantizers() {
  auto model = Model::create();
  Params quantizer = valid_params(LayerType::Quantizer);
  quantizer["input_width"] = quantizer["input_height"] = 2;
  model->add(unnamed(LayerType::Quantizer, quantizer));
  for (int i = 0; i < kLength; ++i) {
    model->add(unnamed(LayerType::Dequantizer));
  }
  return model;
}

// `kLength` StatefulRecurrent layers of one channel, the heaviest layers in
// memory from the smallest records.
std::unique_ptr<Model> recurrent_chain() {
  auto model = Model::create();
  model->add(unnamed_input(1, 1));
  Params recurrent = valid_params(LayerType::StatefulRecurrent);
  recurrent["subsample"] = 1;
  recurrent["stateful_channels"] = recurrent["output_channels"] = 1;
  for (int i = 0; i < kLength; ++i) {
    model->add(unnamed(LayerType::StatefulRecurrent, recurrent));
  }
  return model;
}

// Blocks of Add (fed by the one before and `c`), Concatenate (of that and
// `c`) and a Conv2D 1 x 1 back to `c`'s channels, then a Dequantizer.
std::unique_ptr<Model> mixed() {
  auto model = input_then_convolution();
  const auto c = model->get_layer(1);
  Params conv = valid_params(LayerType::Conv2D);
  conv["kernel_size"] = 1;
  conv["filters"] = 4;
  for (int i = 0; i < kLength / 3; ++i) {
    model->add(unnamed(LayerType::Add, valid_params(LayerType::Add)),
               {model->get_layer(model->get_layer_count() - 1), c});
    model->add(unnamed(LayerType::Concatenate), {model->get_layer(model->get_layer_count() - 1), c});
    model->add(unnamed(LayerType::Conv2D, conv));
  }
  model->add(unnamed(LayerType::Dequantizer));
  return model;
}

struct Chain {
  const char* what;
  std::function<std::unique_ptr<Model>()> build;
};

const std::vector<Chain>& chains() {
  static const std::vector<Chain> all = {
      {"Concatenate", [] { return fed_by_the_convolution(LayerType::Concatenate); }},
      {"Add", [] { return fed_by_the_convolution(LayerType::Add); }},
      {"Dequantizer", quantizer_then_dequantizers},
      {"StatefulRecurrent", recurrent_chain},
      {"mixed", mixed},
  };
  return all;
}

TEST(WrittenModels, LongChainsOfLayersHoldingLittleLoad) {
  for (const auto& chain : chains()) {
    SCOPED_TRACE(chain.what);
    const auto written = chain.build();
    ASSERT_GT(written->get_layer_count(), static_cast<size_t>(kLength));
    const auto bytes = written->to_buffer();
    std::unique_ptr<Model> read;
    ASSERT_NO_THROW(read = read_back(bytes));
    ASSERT_EQ(read->get_layer_count(), written->get_layer_count());
    for (size_t i = 0; i < written->get_layer_count(); ++i) {
      const auto a = read->get_layer(i);
      const auto b = written->get_layer(i);
      ASSERT_EQ(a->get_name(), b->get_name());
      ASSERT_EQ(inbound_names(*a), inbound_names(*b)) << b->get_name();
      ASSERT_EQ(a->output_dimensions(), b->output_dimensions()) << b->get_name();
    }
    EXPECT_EQ(read->output_shape(), written->output_shape());
    // Parameters and variables too: the model writes the same bytes again.
    EXPECT_EQ(read->to_buffer(), bytes);
  }
}

// Each loads within the peak a read may take, in a child process capped in
// address space.
TEST(WrittenModelsDeathTest, LongChainsLoadWithinThePeak) {
  for (const auto& chain : chains()) {
    SCOPED_TRACE(chain.what);
    const auto written = chain.build();
    const auto bytes = written->to_buffer();
    const uint64_t peak = bounded_read::stated_peak(bytes.size());
    EXPECT_EXIT(bounded_read::exit_when_loaded(bytes, written->get_layer_count(), peak), ::testing::ExitedWithCode(0),
                "");
  }
}

// in -> h -> out, then one layer renamed. Inbound layers are stored by name,
// so such a model cannot be written as it is: the writer refuses it.
TEST(WrittenModels, RenamedLayersThatCannotBeStoredAreRefusedBeforeWriting) {
  const struct {
    const char* what;
    const char* layer;
    const char* name;
    std::string message;
  } cases[] = {
      {"out renamed to h", "out", "h", "Cannot save a model with multiple layers of the same name: h."},
      {"in renamed to h", "in", "h", "Cannot save a model with multiple layers of the same name: h."},
      {"h renamed to empty", "h", "", "Cannot save a model whose layer 1 has an empty name."},
      {"in renamed to empty", "in", "", "Cannot save a model whose layer 0 has an empty name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = Model::create();
    model->add(make(LayerType::InputData, valid_params(LayerType::InputData), "in"));
    model->add(make(LayerType::Dense1D, valid_params(LayerType::Dense1D), "h"));
    model->add(make(LayerType::Dense1D, valid_params(LayerType::Dense1D), "out"));
    const auto renamed = model->get_layer(c.layer);
    renamed->set_name(c.name);
    expect_error<std::runtime_error>([&] { model->to_buffer(); }, c.message);
    // Named apart again, it is written and read back.
    renamed->set_name("renamed");
    const auto bytes = model->to_buffer();
    EXPECT_EQ(read_back(bytes)->to_buffer(), bytes);
  }
}

}  // namespace
}  // namespace lumeq
