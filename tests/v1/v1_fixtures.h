// Real first-generation layers for the v1 back-end tests: made with
// Layer::create and built by Model::add behind an InputData layer (an
// InputConvolutional layer stands first), plus small tensor and component
// helpers.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "mapping/fake_device.h"
#include "mapping/hw_component.h"
#include "mapping/layer_graph.h"
#include "model/dense.h"
#include "model/model.h"

namespace lumeq {
namespace v1test {

using testing::Params;

inline Params with(Params params, const Params& changes) {
  for (const auto& change : changes) {
    params[change.first] = change.second;
  }
  return params;
}

// A 3x3 convolution, same padding, stride 1, no pooling, 8 filters, 1-bit
// weights, 4-bit activations.
inline Params conv_params(const Params& changes = {}) {
  return with({{"kernel_width", 3}, {"kernel_height", 3}, {"padding", 1}, {"filters", 8}, {"stride_x", 1},
               {"stride_y", 1}, {"weights_bits", 1}, {"pooling_width", -1}, {"pooling_height", -1},
               {"pool_type", 0}, {"pooling_stride_x", -1}, {"pooling_stride_y", -1}, {"activation", 1},
               {"act_bits", 4}},
              changes);
}

// A valid HRC layer: 32x32x3 input, 5x5 kernel, 16 filters, same padding.
inline Params input_conv_params(const Params& changes = {}) {
  return with({{"input_width", 32}, {"input_height", 32}, {"input_channels", 3}, {"kernel_width", 5},
               {"kernel_height", 5}, {"padding", 1}, {"filters", 16}, {"stride_x", 1}, {"stride_y", 1},
               {"weights_bits", 8}, {"pooling_width", -1}, {"pooling_height", -1}, {"pool_type", 0},
               {"pooling_stride_x", -1}, {"pooling_stride_y", -1}, {"activation", 1}, {"act_bits", 4},
               {"padding_value", 0}},
              changes);
}

// Unsupervised learning of 2 classes, 4 weights per neuron, as a model is
// compiled with it before mapping.
inline std::shared_ptr<LearningParams> unsupervised_learning() {
  return LearningParams::create(LearningType::LumeqUnsupervised, {{"num_weights", 4},
                                                                  {"num_classes", 2},
                                                                  {"initial_plasticity", 0.5},
                                                                  {"learning_competition", 0.25},
                                                                  {"min_plasticity", 0.1},
                                                                  {"plasticity_decay", 0.5}});
}

// A first-generation device: an HRC, four CNPs in column 1, an FNP3 and an
// FNP2 in column 2.
inline std::shared_ptr<Device> v1_mesh_device() {
  using T = hw::Type;
  std::vector<np::Info> nps;
  for (uint8_t id = 0; id < 4; ++id) {
    nps.emplace_back(hw::Ident(1, 1, id), std::set<T>{T::CNP1});
  }
  nps.emplace_back(hw::Ident(2, 1, 0), std::set<T>{T::FNP3});
  nps.emplace_back(hw::Ident(2, 1, 1), std::set<T>{T::FNP2});
  return std::make_shared<testing::FakeDevice>(
      KX400_v1, Mesh(IpVersion::v1, hw::Ident(9, 0, 0), hw::Ident(9, 0, 1), np::Info::hrc(false), nps));
}

// Compiles the model for on-chip learning of its last layer: 4 weights a
// neuron, 2 classes.
inline void compile_for_learning(Model& model) {
  model.compile(*unsupervised_learning());
}

// A model of InputData (w x h x c at `bits` bits) followed by one layer.
class OneLayer {
 public:
  OneLayer(LayerType type, const Params& params, uint32_t w, uint32_t h, uint32_t c, int bits = 4) {
    graph_.add(LayerType::InputData, testing::input_params(w, h, c, bits), "input");
    layer_ = graph_.add(type, params, "layer");
  }
  // A model of the layer alone (an InputConvolutional layer).
  OneLayer(LayerType type, const Params& params) { layer_ = graph_.add(type, params, "layer"); }

  Layer& layer() { return *layer_; }
  std::shared_ptr<Layer> shared() { return layer_; }

 private:
  testing::Graph graph_;
  std::shared_ptr<Layer> layer_;
};

// Replaces a variable by a copy changed by `edit`.
inline void edit_variable(Layer& layer, const std::string& name, const std::function<void(Dense&)>& edit) {
  const std::shared_ptr<const Dense> current = layer.variables().get(name);
  std::shared_ptr<Dense> copy = Dense::copy(current->buffer()->data(), current->buffer()->size(), current->type(),
                                            current->dimensions(), current->layout());
  edit(*copy);
  layer.variables().set(name, copy);
}

// A zero int8 weight tensor (filters, channels, kernel height, kernel
// width), column-major like the layers' own.
inline std::shared_ptr<Dense> weights(uint32_t f, uint32_t c, uint32_t kh, uint32_t kw) {
  return Dense::create(TensorType::int8, Shape{f, c, kh, kw}, Dense::Layout::ColMajor);
}

inline void put(Dense& w, uint32_t f, uint32_t c, uint32_t i, uint32_t j, int8_t value) {
  const auto& s = w.strides();
  w.data<int8_t>()[f * s[0] + c * s[1] + i * s[2] + j * s[3]] = value;
}

// A CNP component computing filters [start, start + filters) over the
// partition P, reading the window Q.
inline hw::Component cnp(const hw::Ident& ident, uint32_t start, uint32_t filters, const NpSpace& P,
                         const NpSpace& Q, bool single_buffer = true) {
  hw::NpPart part;
  part.start_neuron = start;
  part.filters = filters;
  part.spatial_partition = P;
  part.input_partition = Q;
  part.single_buffer = single_buffer;
  return hw::Component(hw::Type::CNP1, ident, part);
}

inline hw::Component at(hw::Type type, const hw::Ident& ident) { return hw::Component(type, ident); }

}  // namespace v1test
}  // namespace lumeq
