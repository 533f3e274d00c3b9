// Small layer classes and a recording backend for the model tests.
#pragma once

#include <gtest/gtest.h>

#include "common/expect_error.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/sw_sequence.h"
#include "model/backends.h"
#include "model/layer_impl.h"
#include "layers/api.h"
#include "model/model_impl.h"

namespace lumeq {
namespace model_test {

using Params = std::map<std::string, int>;

// Knobs for one fake layer: the name it reports by default, its IP version, the one hardware type
// it accepts in is_mappable_on, whether it reports itself as an input layer, and whether build
// refuses to run.
struct Traits {
  std::string default_name = "Fake";
  IpVersion ip = IpVersion::none;
  hw::BasicType hw = hw::BasicType::FNP;
  bool input = false;
  // When set, build throws std::invalid_argument("build refused") before LayerImpl::build runs, so
  // the layer never gets dimensions or variables.
  bool fail_build = false;
};

// A layer whose output has `units` channels (params "units"), with the
// rescaling variables of the first generation; FullyConnected layers also
// get the binary weights a learning layer needs.
class FakeLayer : public LayerImpl {
 public:
  // An InputData fake takes its input and output shape from the params at construction, as
  // Shape{input_width, input_height, input_channels}; any other type only gets an output shape in
  // build.
  FakeLayer(LayerType type, const Params& params, Traits traits, const std::string& name)
      : LayerImpl(LayerParams::create(type, params), name), traits_(std::move(traits)) {
    if (type == LayerType::InputData) {
      const Shape shape{uint32_t(param("input_width")), uint32_t(param("input_height")),
                        uint32_t(param("input_channels"))};
      set_input_dimensions({shape});
      set_output_dimensions(shape);
    }
  }

  std::string get_default_name() const override { return traits_.default_name; }
  IpVersion ip_version() const override { return traits_.ip; }
  bool is_mappable_on(hw::BasicType type) const override { return type == traits_.hw; }
  bool is_splittable() const override { return false; }
  bool is_input_layer() const override { return traits_.input; }

  // LayerImpl::build runs first because the weights size below reads input_dimensions(), which it
  // provides.
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override {
    if (traits_.fail_build) {
      throw std::invalid_argument("build refused");
    }
    LayerImpl::build(inbounds);
    // A layer without "units" keeps whatever LayerImpl::build set and gets no variables.
    if (!params()->has("units")) {
      return;
    }
    const auto units = static_cast<uint32_t>(param("units"));
    // threshold and act_step hold one value per output channel; the model's rescaling reads them.
    add_variable("threshold", TensorType::int32, Shape{units});
    add_variable("act_step", TensorType::float32, Shape{units});
    if (params()->has("weights_bits")) {
      // The weights cover every input element, so an input of (4, 4, 1) with 2 units gives weights
      // of Shape{2, 16, 1, 1}, stored as bits when weights_bits is 1 and as int8 otherwise.
      const auto inputs = static_cast<uint32_t>(input_dimensions().front().num_elements());
      add_variable("weights", param("weights_bits") == 1 ? TensorType::bit : TensorType::int8,
                   Shape{units, inputs, 1, 1}, Dense::Layout::ColMajor);
    }
    set_output_dimensions(Shape{1, 1, units});
  }

 private:
  Traits traits_;
};

// Made by the layer factory, as a user makes them.
inline std::shared_ptr<LayerImpl> real_layer(LayerType type, const Params& params, const std::string& name) {
  const auto p = LayerParams::create(type, params);
  // The dynamic_pointer_cast gives null if the factory returns a Layer that does not derive from
  // LayerImpl.
  return std::dynamic_pointer_cast<LayerImpl>(Layer::create(p.get(), name));
}

inline std::shared_ptr<LayerImpl> input_layer(uint32_t w, uint32_t h, uint32_t c, int bits = 8, int is_signed = 0,
                                              const std::string& name = "") {
  return real_layer(LayerType::InputData,
                    {{"input_bits", bits},
                     {"input_width", int(w)},
                     {"input_height", int(h)},
                     {"input_channels", int(c)},
                     {"input_signed", is_signed}},
                    name);
}

inline std::shared_ptr<FakeLayer> dense_layer(int units, const std::string& name = "", Traits t = {},
                                              LayerType type = LayerType::Dense1D, Params extra = {}) {
  // `units` overwrites any "units" already in `extra`, so callers only pass extra keys such as
  // "activation".
  extra["units"] = units;
  return std::make_shared<FakeLayer>(type, extra, t, name);
}

// A FullyConnected layer with `weights_bits` weights and 1-bit outputs.
inline std::shared_ptr<LayerImpl> learning_layer(int units, const std::string& name = "", int weights_bits = 1) {
  // activation 0 leaves the layer without an activation, which predict requires of the last layer.
  return real_layer(LayerType::FullyConnected,
                    {{"units", units}, {"weights_bits", weights_bits}, {"act_bits", 1}, {"activation", 0}}, name);
}

using test::expect_error;

// Every forward_samples call a sequence received.
struct Call {
  // The number of sample tensors passed in the call.
  size_t samples;
  bool with_labels;
  // A copy of the labels when some were given; empty otherwise.
  std::vector<int> labels;
};

// A software sequence with fake operations that records its calls. Each
// layer with "units" maps a sample to (1, 1, units) int32 values: the sum of
// the input values plus the channel index; the learning layer's learning
// step records its labels.
class RecordingSequence : public ForwardableSequence {
 public:
  // `calls` and the vectors behind `learned` belong to the backend and must outlive this sequence.
  RecordingSequence(const std::vector<std::shared_ptr<Layer>>& layers, std::vector<Call>* calls,
                    std::vector<int>* learned)
      : inner_(std::make_shared<sw::Sequence>(layers, setup(learned))), calls_(calls) {}

  const std::vector<std::shared_ptr<Pass>>& passes() const override { return inner_->passes(); }
  BackendType backend() const override { return BackendType::Software; }
  ByteView program() const override { return {}; }
  ProgramParts program_parts() const override { return {}; }
  std::string name() const override { return inner_->name(); }
  std::vector<std::shared_ptr<const Tensor>> forward_samples(const std::vector<std::shared_ptr<const Tensor>>& inputs,
                                                             const std::vector<int>* labels) override {
    // The call is recorded before it is delegated, so a call that then throws still shows up.
    calls_->push_back({inputs.size(), labels != nullptr, labels ? *labels : std::vector<int>{}});
    return inner_->forward_samples(inputs, labels);
  }

  // Adds every element of `t`: int32 and int8 are read with their own types, and any other type is
  // read one byte per element as uint8.
  static int64_t sum(const Dense& t) {
    int64_t total = 0;
    for (uint64_t i = 0; i < t.size(); ++i) {
      switch (t.type()) {
        case TensorType::int32: total += t.data<int32_t>()[i]; break;
        case TensorType::int8: total += t.data<int8_t>()[i]; break;
        default: total += reinterpret_cast<const uint8_t*>(t.buffer()->data())[i];
      }
    }
    return total;
  }

 private:
  static sw::LayerSetup setup(std::vector<int>* learned) {
    sw::LayerSetup s;
    // Layers without "units" get an empty graph; each other layer gets one node whose output
    // channel c is the input sum plus c, so a sample (3, 4) with 2 units gives 7 and 8.
    s.graph = [](std::shared_ptr<Layer> layer) {
      sw::Graph graph;
      if (!layer->params()->has("units")) {
        return graph;
      }
      const auto units = static_cast<uint32_t>(layer->params()->get("units"));
      sw::Operation op = [units](const std::vector<std::shared_ptr<const Dense>>& in, const Layer&) {
        std::shared_ptr<Dense> out = Dense::create(TensorType::int32, Shape{1, 1, units}, Dense::Layout::RowMajor);
        const int64_t total = sum(*in.at(0));
        for (uint32_t c = 0; c < units; ++c) {
          out->data<int32_t>()[c] = static_cast<int32_t>(total + c);
        }
        return std::shared_ptr<const Dense>(std::move(out));
      };
      graph.push_back(std::make_shared<sw::Node>(sw::Node{op, layer}));
      return graph;
    };
    // Only layers whose can_learn() is true get a learning step; it ignores the tensors and
    // appends the label of each sample it is given.
    s.learning = [learned](Layer* layer, uint8_t*) -> sw::LearningOperation {
      if (!layer->can_learn()) {
        return {};
      }
      return [learned](std::shared_ptr<const Dense>, const Dense&, int label) { learned->push_back(label); };
    };
    return s;
  }

  std::shared_ptr<sw::Sequence> inner_;
  std::vector<Call>* calls_;
};

class RecordingBackend : public Backend {
 public:
  MappingStatusGroup map(std::vector<std::shared_ptr<Layer>>* layers, std::vector<std::shared_ptr<Sequence>>* sequences,
                         std::shared_ptr<MapConstraints> given) override {
    // Every call is counted, and the last constraints passed are kept for the tests to inspect.
    ++maps;
    constraints = std::move(given);
    // Every layer handed over goes into a single recording sequence, and the list is cleared to
    // report them all as mapped.
    sequences->push_back(std::make_shared<RecordingSequence>(*layers, &calls, &learned));
    layers->clear();
    return MappingStatusGroup::success();
  }
  BackendType type() const override { return BackendType::Software; }

  int maps = 0;
  std::shared_ptr<MapConstraints> constraints;
  std::vector<Call> calls;
  std::vector<int> learned;
};

// Puts a recording backend in the registry's software entry for the test.
class WithRecordingBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry's software entry is saved here and restored in TearDown, so tests that follow
    // use the usual backend again.
    saved_ = get_backend(BackendType::Software);
    get_backends()[BackendType::Software] = backend_;
  }
  void TearDown() override { get_backends()[BackendType::Software] = saved_; }

  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();

 private:
  std::shared_ptr<Backend> saved_;
};

inline std::shared_ptr<Dense> uint8_inputs(const Shape& shape, const std::vector<uint8_t>& values) {
  std::shared_ptr<Dense> t = Dense::create(TensorType::uint8, shape, Dense::Layout::RowMajor);
  // Copies at most the buffer's size; values past it are dropped, and the buffer is left as
  // Dense::create made it when `values` is empty.
  if (!values.empty()) {
    std::memcpy(t->buffer()->data(), values.data(), std::min<size_t>(values.size(), t->buffer()->size()));
  }
  return t;
}

}  // namespace model_test
}  // namespace lumeq
