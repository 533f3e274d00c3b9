// Layers and operations that exercise the software sequence without the
// engine's own set-ups: each fake layer's chain is a list of integer
// functions applied to every element of an int32 tensor.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/sw_sequence.h"
#include "model/layer_impl.h"

namespace lumeq {
namespace testing {

class FakeLayer : public LayerImpl {
 public:
  FakeLayer(LayerType type, const std::string& name, bool input, bool learns)
      : LayerImpl(LayerParams::create(type, {}), name), input_(input), learns_(learns) {}

  IpVersion ip_version() const override { return IpVersion::none; }
  bool is_mappable_on(hw::BasicType) const override { return false; }
  bool is_splittable() const override { return false; }
  bool is_input_layer() const override { return input_; }
  bool can_learn() const override { return learns_; }

 private:
  bool input_;
  bool learns_;
};

inline std::shared_ptr<Layer> fake_layer(const std::string& name, std::vector<std::shared_ptr<Layer>> inbounds = {},
                                         bool learns = false) {
  auto layer = std::make_shared<FakeLayer>(LayerType::Dense1D, name, inbounds.empty(), learns);
  layer->build(inbounds);
  return layer;
}

inline std::shared_ptr<Layer> fake_input(const std::string& name, std::vector<std::shared_ptr<Layer>> inbounds = {}) {
  auto layer = std::make_shared<FakeLayer>(LayerType::InputData, name, inbounds.empty(), false);
  layer->build(inbounds);
  return layer;
}

inline std::shared_ptr<const Dense> ints(const std::vector<int32_t>& values) {
  std::shared_ptr<Dense> t =
      Dense::create(TensorType::int32, Shape{static_cast<uint32_t>(values.size())}, Dense::Layout::RowMajor);
  std::memcpy(t->buffer()->data(), values.data(), values.size() * sizeof(int32_t));
  return t;
}

inline std::vector<int32_t> values_of(const Tensor& t) {
  const auto& dense = dynamic_cast<const Dense&>(t);
  const int32_t* data = dense.data<int32_t>();
  return {data, data + dense.size()};
}

using IntFunction = std::function<int32_t(int32_t)>;

// An operation summing its input slots element by element, then applying f.
inline sw::Operation elementwise(IntFunction f, std::atomic<int>* calls = nullptr) {
  return [f, calls](const std::vector<std::shared_ptr<const Dense>>& inputs, const Layer&) {
    if (calls) {
      ++*calls;
    }
    std::vector<int32_t> out(inputs.at(0)->size(), 0);
    for (const auto& input : inputs) {
      if (!input) {
        throw std::logic_error("empty input slot");
      }
      const int32_t* data = input->data<int32_t>();
      for (size_t i = 0; i < out.size(); ++i) {
        out[i] += data[i];
      }
    }
    for (auto& v : out) {
      v = f(v);
    }
    return ints(out);
  };
}

// A layer set-up from a table: layer name -> chain of functions. Layers not
// in the table (InputData layers) get no node.
struct FakeSetup {
  std::map<std::string, std::vector<IntFunction>> chains;
  std::atomic<int> calls{0};
  // Learning steps seen: (first input value, first potential, label).
  std::vector<std::array<int, 3>> learned;

  sw::LayerSetup setup() {
    sw::LayerSetup s;
    s.graph = [this](std::shared_ptr<Layer> layer) {
      sw::Graph graph;
      for (const auto& f : chains[layer->get_name()]) {
        graph.push_back(std::make_shared<sw::Node>(sw::Node{elementwise(f, &calls), layer}));
      }
      return graph;
    };
    s.learning = [this](Layer* layer, uint8_t*) -> sw::LearningOperation {
      if (!layer->can_learn()) {
        return {};
      }
      return [this](std::shared_ptr<const Dense> input, const Dense& potentials, int label) {
        learned.push_back({input->data<int32_t>()[0], potentials.data<int32_t>()[0], label});
      };
    };
    return s;
  }
};

// The OpenMP runtime is loaded with the library; its thread-count setter is
// reached at run time so that the tests need no link of their own to it.
inline void set_thread_count(int count) {
  using Setter = void (*)(int);
  static const auto setter = reinterpret_cast<Setter>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
  if (!setter) {
    throw std::runtime_error("omp_set_num_threads not found");
  }
  setter(count);
}

inline int max_thread_count() {
  using Getter = int (*)();
  static const auto getter = reinterpret_cast<Getter>(dlsym(RTLD_DEFAULT, "omp_get_num_procs"));
  return getter ? getter() : 1;
}

}  // namespace testing
}  // namespace lumeq
