// Chains of TNP-R layers for the Wisp tests: real layers made with
// Layer::create and linked by Model::add, variables written in place, and a
// Wisp device without hardware.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mapping/fake_device.h"
#include "mapping/hw_component.h"
#include "model/layer_impl.h"
#include "model/model.h"

namespace lumeq {
namespace testing {

struct Recurrent {
  int states = 64;
  int outputs = 64;
  int subsample = 1;
  int output_bits = 8;
  int activation = 0;
};

class Chain {
 public:
  Chain() : model_(Model::create()) {}

  // The chain input: (1, steps, channels) values of `bits` bits.
  std::shared_ptr<Layer> input(int bits, int steps, int channels, const std::string& name = "in") {
    return add(LayerType::InputData,
               {{"input_bits", bits}, {"input_width", 1}, {"input_height", steps}, {"input_channels", channels},
                {"input_signed", 1}},
               name, {});
  }

  std::shared_ptr<Layer> recurrent(const std::string& name, const Recurrent& r, const std::string& after) {
    return add(LayerType::StatefulRecurrent,
               {{"stateful_channels", r.states},
                {"output_channels", r.outputs},
                {"subsample", r.subsample},
                {"buffer_bits", 32},
                {"output_bits", r.output_bits},
                {"post_op_buffer_bits", 32},
                {"internal_state_bits", 16},
                {"activation", r.activation}},
               name, {after});
  }

  // A post-processing stage after `recurrent`, with a signed 16-bit data
  // input of the same shape of its own. A model has one input, so the stage
  // and what follows it are linked beside the model.
  std::shared_ptr<Layer> post_processing(const std::string& name, const std::string& recurrent) {
    attach(LayerType::InputData, stage_data_params(recurrent), name + "_data", {});
    return attach(LayerType::WispPostProcessing, {{"buffer_bits", 32}}, name, {recurrent, name + "_data"});
  }

  // The same stage added to the model, its data input the chain's own input
  // "in", which must then be signed 16-bit of the shape `recurrent` outputs.
  std::shared_ptr<Layer> model_post_processing(const std::string& name, const std::string& recurrent) {
    return add(LayerType::WispPostProcessing, {{"buffer_bits", 32}}, name, {recurrent, "in"});
  }

  std::shared_ptr<Layer> dequantizer(const std::string& name, const std::string& after) {
    return attached_.count(after) != 0 ? attach(LayerType::Dequantizer, {}, name, {after})
                                       : add(LayerType::Dequantizer, {}, name, {after});
  }

  // The model the chain's layers are added to.
  Model& model() const { return *model_; }

  std::shared_ptr<Layer> operator[](const std::string& name) const {
    const auto found = attached_.find(name);
    return found != attached_.end() ? found->second : model_->get_layer(name);
  }

  // A writable variable of a layer.
  Dense& var(const std::string& layer, const std::string& name) const {
    return *static_cast<LayerImpl&>(*(*this)[layer]).variables_impl().get(name);
  }
  template <typename T>
  void set(const std::string& layer, const std::string& name, const std::vector<T>& values) const {
    T* data = var(layer, name).data<T>();
    for (size_t i = 0; i < values.size(); ++i) {
      data[i] = values[i];
    }
  }

  // Gives the layer a hardware mapping on the given components.
  void map_on(const std::string& layer, const std::vector<hw::Component>& components) const {
    auto mapping = std::make_shared<Layer::Mapping>();
    *mapping->components = components;
    static_cast<LayerImpl&>(*(*this)[layer]).set_mapping(mapping);
  }

 private:
  using Params = std::map<std::string, int>;

  // A post-processing stage's data input: signed 16-bit values of the shape
  // of what `recurrent` outputs.
  Params stage_data_params(const std::string& recurrent) const {
    const Shape shape = (*this)[recurrent]->output_dimensions();
    return {{"input_bits", 16}, {"input_width", 1}, {"input_height", static_cast<int>(shape[1])},
            {"input_channels", static_cast<int>(shape[2])}, {"input_signed", 1}};
  }

  std::vector<std::shared_ptr<Layer>> layers(const std::vector<std::string>& names) const {
    std::vector<std::shared_ptr<Layer>> found;
    for (const auto& name : names) {
      found.push_back((*this)[name]);
    }
    return found;
  }

  static std::shared_ptr<Layer> make(LayerType type, const Params& params, const std::string& name) {
    const auto p = LayerParams::create(type, params);
    return Layer::create(p.get(), name);
  }

  // A layer of the model.
  std::shared_ptr<Layer> add(LayerType type, const Params& params, const std::string& name,
                             const std::vector<std::string>& inbounds) {
    auto layer = make(type, params, name);
    model_->add(layer, layers(inbounds));
    return layer;
  }

  // A layer linked beside the model.
  std::shared_ptr<Layer> attach(LayerType type, const Params& params, const std::string& name,
                                const std::vector<std::string>& inbounds) {
    const auto links = layers(inbounds);
    auto layer = make(type, params, name);
    for (const auto& link : links) {
      static_cast<LayerImpl&>(*link).add_outbound(layer);
    }
    layer->build(links);
    attached_[name] = layer;
    return layer;
  }

  std::unique_ptr<Model> model_;
  std::map<std::string, std::shared_ptr<Layer>> attached_;  // linked beside the model, kept alive here
};

inline FakeDevice wisp_device() { return FakeDevice(Wisp_FPGA, Mesh(IpVersion::wisp, {}, {}, {}, {})); }

}  // namespace testing
}  // namespace lumeq
