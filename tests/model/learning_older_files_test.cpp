// Model buffers written by an earlier build that compiled a layer again with
// more weights per neuron than the layer has inputs: InputData 1 x 1 x 16 of
// 1 bit -> fc, a FullyConnected of 4 units with 1-bit weights and its
// potentials as outputs (activation 0), compiled for learning (4 weights,
// 2 classes, initial plasticity 0.5, competition 0.25, minimum plasticity
// 0.1, decay 0.25) and fitted, then changed, compiled again with
// num_weights 17, fitted again and written. Such a buffer loads with what it
// stores; the bound on num_weights still refuses a set-up that would have to
// be drawn, and a stored tensor that does not fit its layer.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "layers/layer_test_util.h"
#include "model/learning_models.h"
#include "model/model.h"
#include "model/round_trip.h"
#include "schemas/model_generated.h"

namespace lumeq {
namespace {

using namespace learning_models;
using namespace testing_util;
using namespace round_trip;

std::shared_ptr<const Dense> samples(const std::vector<uint64_t>& masks) { return bit_samples(masks, 16); }

const std::vector<uint64_t> kProbes = {0xFFFF, 0x00FF, 0xFF00, 0x5A5A};
// What the earlier build fitted once more after writing, from a fresh
// sequence (as a model read back runs).
const std::vector<uint64_t> kMore = {0xFFF0, 0x0FFF, 0x5555, 0xAAAA, 0xF00F, 0x0FF0};
const std::vector<int> kMoreLabels = {0, 1, 0, 1, 0, 1};

// fc's learning state: the connected inputs of each neuron as a mask, and
// its two learning variables.
struct State {
  std::vector<uint64_t> masks;
  std::vector<int32_t> threshold_learning;
  std::vector<int32_t> thswap;
  bool operator==(const State& o) const {
    return masks == o.masks && threshold_learning == o.threshold_learning && thswap == o.thswap;
  }
};

std::vector<int32_t> int32_values(const Variables& variables, const char* name) {
  const auto tensor = variables.get(name);
  return {tensor->data<int32_t>(), tensor->data<int32_t>() + tensor->size()};
}

State state_of(const Model& model) {
  const Layer& fc = *model.get_layer("fc");
  return {connection_masks(fc), int32_values(fc.variables(), "threshold_learning"),
          int32_values(fc.variables(), "thswap")};
}

struct Fixture {
  const char* file;
  State stored;
  // fc's potentials for kProbes, as the earlier build gave them: the
  // connected inputs of each neuron that fire.
  std::vector<int32_t> forward;
  State after_more;
};

const Fixture kFixtures[] = {
    // Dequantizer added and removed after fc: fc kept its set-up, and the
    // earlier build compiled it again without drawing.
    {"more_weights_than_inputs_add_pop.buf",
     {{0x00C5, 0x2212, 0xD020, 0x80C8}, {2, 2, 3, 3}, {2, 2, 2, 2}},
     {4, 4, 4, 4, 4, 2, 1, 3, 0, 2, 3, 1, 1, 3, 2, 2},
     // A neuron's plasticity stays at 2: with num_weights 17 its decay
     // step is ceil(9 x 0.25) = 3 and its floor ceil(0.1 x 17) = 2.
     {{0x0145, 0x2250, 0xD020, 0x80C8}, {3, 3, 3, 3}, {2, 2, 2, 2}}},
    // fc removed and added again: the earlier build kept its set-up on the
    // rebuilt weights, which hold no connection, so nothing learns.
    {"more_weights_than_inputs_readd.buf",
     {{0, 0, 0, 0}, {3, 2, 3, 3}, {1, 1, 1, 1}},
     std::vector<int32_t>(16, 0),
     {{0, 0, 0, 0}, {3, 2, 3, 3}, {1, 1, 1, 1}}},
};

std::vector<uint8_t> fixture_bytes(const char* name) {
  const std::string path = std::string(LUMEQ_TESTS_DIR) + "/model/data/" + name;
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(LearningOlderFiles, MoreWeightsThanInputsLoadAsWritten) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    const std::vector<uint8_t> bytes = fixture_bytes(f.file);
    std::unique_ptr<Model> model;
    ASSERT_NO_THROW(model = read_back(bytes));
    ASSERT_NE(model->learning(), nullptr);
    EXPECT_EQ(model->learning()->get("num_weights"), 17.0);
    EXPECT_EQ(state_of(*model), f.stored);
    const auto outputs = model->forward(samples(kProbes));
    ASSERT_EQ(outputs->type(), TensorType::int32);
    EXPECT_EQ(std::vector<int32_t>(outputs->data<int32_t>(), outputs->data<int32_t>() + outputs->size()), f.forward);

    // Written again, it reads back as it is.
    const std::vector<uint8_t> again = model->to_buffer();
    std::unique_ptr<Model> reread;
    ASSERT_NO_THROW(reread = read_back(again));
    expect_same_model(*reread, *model);
    EXPECT_EQ(reread->to_buffer(), again);

    // fit learns with the stored parameters, as the earlier build did.
    model->fit(samples(kMore), kMoreLabels);
    EXPECT_EQ(state_of(*model), f.after_more);
  }
}

// A set-up is made again only below the bound: num_weights above the inputs
// is refused with the text a fresh layer gives, the model left as it was.
TEST(LearningOlderFiles, CompilingAgainAboveTheInputsIsRefused) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    auto model = read_back(fixture_bytes(f.file));
    expect_error<std::runtime_error>([&] { model->compile(*unsupervised(17)); }, "Model was already compiled.");
    model->add(make(LayerType::Dequantizer, {}, "deq"));
    model->pop_layer();
    const auto before = model->to_buffer();
    expect_error<std::out_of_range>([&] { model->compile(*unsupervised(17)); },
                                    "Cannot set 17 values for a tensor of size 16");
    EXPECT_EQ(model->learning(), nullptr);
    EXPECT_EQ(model->to_buffer(), before);
    ASSERT_NO_THROW(model->compile(*unsupervised(16)));
    EXPECT_EQ(state_of(*model), f.stored);
  }
}

// Sets the value of the parameter `key` of the stored layer `layer` in place.
void patch_parameter(std::vector<uint8_t>* bytes, uint32_t layer, const char* key, int32_t value) {
  const fb::Model* model = fb::GetModel(bytes->data());
  for (const fb::DictParamsEntry* entry : *model->layers()->Get(layer)->params()->dict()->entries()) {
    if (entry->key()->str() == key) {
      const uint8_t* at =
          reinterpret_cast<const flatbuffers::Table*>(entry)->GetAddressOf(fb::DictParamsEntry::VT_VALUE);
      ASSERT_NE(at, nullptr);
      std::memcpy(bytes->data() + (at - bytes->data()), &value, sizeof(value));
      return;
    }
  }
  FAIL() << key;
}

// The stored set-up is taken only whole and only on the layer it fits.
TEST(LearningOlderFiles, TheBoundStillRefusesWhatCannotBeLoaded) {
  const std::vector<uint8_t> bytes = fixture_bytes(kFixtures[0].file);
  // Without its set-up (or with part of it) fc is set up afresh on reading,
  // and 17 connections cannot be drawn out of 16 inputs.
  for (const std::vector<const char*>& dropped : {std::vector<const char*>{"threshold_learning", "thswap"},
                                                  std::vector<const char*>{"thswap"}}) {
    SCOPED_TRACE(dropped.size());
    auto model = read_back(bytes);
    for (const char* name : dropped) {
      dynamic_cast<LayerImpl&>(*model->get_layer("fc")).variables_impl().drop_variable(name);
    }
    const auto without = model->to_buffer();
    expect_error<std::out_of_range>([&] { read_back(without); }, "Cannot set 17 values for a tensor of size 16");
  }
  // The input stored as 15 values: fc's stored weights are for 16.
  std::vector<uint8_t> narrower = bytes;
  patch_parameter(&narrower, 0, "input_channels", 15);
  expect_error<std::invalid_argument>(
      [&] { read_back(narrower); },
      "Cannot load serialized tensor of shape ( 4 16 1 1 ) into a tensor of shape ( 4 15 1 1 )");
}

}  // namespace
}  // namespace lumeq
