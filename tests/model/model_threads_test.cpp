// A model's variables set beside its mapping: from the thread that maps (a
// mapping hook) and from other threads while predicts map it again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "model_fakes.h"

namespace lumeq {
namespace {

using namespace model_test;

std::shared_ptr<Dense> int32_values(const std::vector<int32_t>& values) {
  auto t = Dense::create(TensorType::int32, Shape{uint32_t(values.size())}, Dense::Layout::RowMajor);
  std::memcpy(t->buffer()->data(), values.data(), values.size() * sizeof(int32_t));
  return t;
}

std::shared_ptr<Dense> float_values(const std::vector<float>& values) {
  auto t = Dense::create(TensorType::float32, Shape{uint32_t(values.size())}, Dense::Layout::RowMajor);
  std::memcpy(t->buffer()->data(), values.data(), values.size() * sizeof(float));
  return t;
}

std::vector<char> bytes(const Dense& t) {
  const char* data = reinterpret_cast<const char*>(t.buffer()->data());
  return std::vector<char>(data, data + t.buffer()->size());
}

// The recording backend, running `during` on the mapping thread in the
// middle of each mapping, as a mapping hook runs.
class HookingBackend : public RecordingBackend {
 public:
  MappingStatusGroup map(std::vector<std::shared_ptr<Layer>>* layers, std::vector<std::shared_ptr<Sequence>>* sequences,
                         std::shared_ptr<MapConstraints> given) override {
    if (during) {
      during();
    }
    return RecordingBackend::map(layers, sequences, std::move(given));
  }

  std::function<void()> during;
};

class ModelThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = get_backend(BackendType::Software);
    get_backends()[BackendType::Software] = backend_;
    model_.add(input_layer(4, 4, 1, 8, 0, "in"));
    model_.add(d_);
    model_.map(nullptr, false, nullptr);
  }
  void TearDown() override { get_backends()[BackendType::Software] = saved_; }

  void set_threshold(int32_t value) { d_->variables().set("threshold", int32_values({value, value})); }

  std::shared_ptr<HookingBackend> backend_ = std::make_shared<HookingBackend>();
  ModelImpl model_;
  std::shared_ptr<FakeLayer> d_ = dense_layer(2, "d");

 private:
  std::shared_ptr<Backend> saved_;
};

// What a hook asks of the model it maps is refused, in words that say what
// was asked, and the mapping that ends that way keeps the model as it was.
TEST_F(ModelThreads, TheMappingThreadIsRefusedChangesAndTheSequences) {
  const std::vector<std::shared_ptr<Sequence>> before = model_.sequences();
  ASSERT_EQ(before.size(), 1u);
  const std::vector<char> threshold = bytes(*d_->variables().get("threshold"));
  struct Case {
    std::function<void()> ask;
    const char* text;
  };
  const Case cases[] = {
      {[&] { set_threshold(5); },
       "Cannot set a variable of a model while it is being mapped: mapping hooks must not change the model."},
      {[&] { model_.sequences(); },
       "Cannot read the sequences of a model while it is being mapped: the mapping makes them when it ends."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    backend_->during = c.ask;
    expect_error<std::runtime_error>([&] { model_.map(nullptr, false, nullptr); }, c.text);
    backend_->during = nullptr;
    EXPECT_EQ(bytes(*d_->variables().get("threshold")), threshold);
    EXPECT_FALSE(model_.needs_map_layers());
    ASSERT_EQ(model_.sequences().size(), 1u);
    EXPECT_EQ(model_.sequences()[0], before[0]);
  }
  // Once the mapping has ended, the same thread changes the model freely.
  set_threshold(5);
  EXPECT_TRUE(model_.needs_map_layers());
}

// A set from another thread while the model maps waits for the mapping to
// end, then stores its value and leaves the model to be mapped again: the
// mapping read whole values, and the change is not lost with its end.
TEST_F(ModelThreads, ASetFromAnotherThreadWaitsForTheMappingAndIsKept) {
  std::atomic<bool> setting{false};
  std::atomic<bool> stored{false};
  bool stored_while_mapping = true;
  std::string refusal;
  std::thread setter;
  backend_->during = [&] {
    setter = std::thread([&] {
      setting = true;
      try {
        set_threshold(7);
      } catch (const std::exception& e) {
        refusal = e.what();
      }
      stored = true;
    });
    while (!setting) {
      std::this_thread::yield();
    }
    // Long enough for an unguarded set to have finished: a set that waits
    // cannot finish here at all, whatever the machine's load.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stored_while_mapping = stored;
  };
  model_.map(nullptr, false, nullptr);
  setter.join();
  backend_->during = nullptr;
  EXPECT_EQ(refusal, "");
  EXPECT_FALSE(stored_while_mapping);
  EXPECT_EQ(d_->variables().get("threshold")->data<int32_t>()[0], 7);
  EXPECT_TRUE(model_.needs_map_layers());
  const int maps = backend_->maps;
  model_.sequences();
  EXPECT_EQ(backend_->maps, maps + 1);
}

// in (4 x 1 x 1, 4-bit) -> hidden (FullyConnected, 3 units, 4-bit
// activation) -> out (FullyConnected, 2 units, no activation); every weight
// 1. The engine reads hidden's act_step only when it maps the model, so a
// predict gives the outputs of one step or of the other, never a mix.
TEST(ModelThreadsOnTheCpu, PredictsBesideASetterEndWellWithOneStepOrTheOther) {
  ModelImpl model;
  model.add(input_layer(4, 1, 1, 4, 0, "in"));
  auto hidden = real_layer(LayerType::FullyConnected,
                           {{"units", 3}, {"weights_bits", 8}, {"act_bits", 4}, {"activation", 1}}, "hidden");
  auto out = real_layer(LayerType::FullyConnected,
                        {{"units", 2}, {"weights_bits", 8}, {"act_bits", 1}, {"activation", 0}}, "out");
  model.add(hidden);
  model.add(out);
  for (const auto& layer : {hidden, out}) {
    auto weights = layer->variables_impl().get("weights");
    std::memset(weights->buffer()->data(), 1, weights->buffer()->size());
  }
  const auto inputs = uint8_inputs(Shape{2, 4, 1, 1}, {3, 2, 1, 0, 15, 15, 15, 15});
  const auto step = [&](float value) { hidden->variables().set("act_step", float_values({value, value, value})); };
  step(4.0f);
  const std::vector<char> coarse = bytes(*model.predict(inputs));
  step(1.0f);
  const std::vector<char> fine = bytes(*model.predict(inputs));
  ASSERT_NE(coarse, fine);

  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE(run);
    std::vector<std::vector<char>> seen[2];
    std::string errors[3];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        try {
          for (int i = 0; i < 4; ++i) seen[t].push_back(bytes(*model.predict(inputs)));
        } catch (const std::exception& e) {
          errors[t] = e.what();
        }
      });
    }
    threads.emplace_back([&] {
      try {
        for (int i = 0; i < 6; ++i) step(i % 2 ? 1.0f : 4.0f);
      } catch (const std::exception& e) {
        errors[2] = e.what();
      }
    });
    for (auto& thread : threads) thread.join();
    for (const std::string& error : errors) EXPECT_EQ(error, "");
    for (const auto& outputs : seen) {
      for (const auto& output : outputs) EXPECT_TRUE(output == coarse || output == fine);
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace lumeq
