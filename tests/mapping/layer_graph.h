// Layer graphs of real layers for the mapping tests: layers made with
// Layer::create and linked by Model::add. The model keeps the layers (and
// their links) alive.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/layer_impl.h"
#include "model/model.h"

namespace lumeq {
namespace testing {

using Params = std::map<std::string, int>;

inline std::shared_ptr<Layer> make_layer(LayerType type, const Params& params, const std::string& name) {
  const auto p = LayerParams::create(type, params);
  return Layer::create(p.get(), name);
}

inline Params input_params(uint32_t w, uint32_t h, uint32_t c, int bits = 8) {
  return {{"input_bits", bits},
          {"input_width", static_cast<int>(w)},
          {"input_height", static_cast<int>(h)},
          {"input_channels", static_cast<int>(c)},
          {"input_signed", 0}};
}

// Conv2D with "Same" padding, so that skip connections keep their shapes.
inline Params conv_params(int filters, int kernel = 3, int pool_type = 0, int pool_size = -1) {
  return {{"filters", filters},       {"kernel_size", kernel}, {"kernel_stride", 1},      {"padding", 1},
          {"pool_type", pool_type},   {"pool_size", pool_size}, {"pool_stride", pool_size}, {"output_bits", 8},
          {"buffer_bits", 32},        {"activation", 1}};
}

inline Params depthwise_params(int kernel = 3) {
  return {{"kernel_size", kernel}, {"kernel_stride", 1},  {"padding", 1},     {"pool_type", 0},  {"pool_size", -1},
          {"pool_stride", -1},     {"output_bits", 8},    {"buffer_bits", 32}, {"activation", 1}};
}

inline Params add_params() { return {{"output_bits", 8}, {"buffer_bits", 32}}; }

inline Params dense_params(int units) {
  return {{"units", units}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 0}};
}

inline Params temporal_params(int filters, int fifo) {
  return {{"filters", filters}, {"fifo_size", fifo}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}};
}

inline Params depthwise_temporal_params(int fifo) {
  return {{"fifo_size", fifo}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}};
}

// A model under construction, its layers reachable by name.
class Graph {
 public:
  Graph() : model_(Model::create()) {}

  std::shared_ptr<Layer> add(LayerType type, const Params& params, const std::string& name,
                             const std::vector<std::string>& inbounds = {}) {
    std::vector<std::shared_ptr<Layer>> links;
    for (const auto& inbound : inbounds) {
      links.push_back((*this)[inbound]);
    }
    auto layer = make_layer(type, params, name);
    model_->add(layer, links);
    return layer;
  }

  std::shared_ptr<Layer> operator[](const std::string& name) const { return model_->get_layer(name); }

  std::vector<std::shared_ptr<Layer>> list(const std::vector<std::string>& names) const {
    std::vector<std::shared_ptr<Layer>> layers;
    for (const auto& name : names) {
      layers.push_back((*this)[name]);
    }
    return layers;
  }

  Model& model() { return *model_; }

 private:
  std::unique_ptr<Model> model_;
};

// Moves `consumer` to the end of `producer`'s outbound list (a model only
// ever appends, in the order layers are added).
inline void move_outbound_to_back(const Graph& g, const std::string& producer, const std::string& consumer) {
  auto& impl = dynamic_cast<LayerImpl&>(*g[producer]);
  impl.remove_outbound(g[consumer]);
  impl.add_outbound(g[consumer]);
}

// I -> C1 -> C2 -> C3 -> A (Add, inbound [C3, C1]) -> C4 -> F (Dense1D);
// C1's outbound list is [C2, A], or [A, C2] when `reversed`.
inline void build_skip_graph(Graph* g, bool reversed = false) {
  g->add(LayerType::InputData, input_params(8, 8, 4), "I");
  g->add(LayerType::Conv2D, conv_params(8), "C1");
  g->add(LayerType::Conv2D, conv_params(8), "C2");
  g->add(LayerType::Conv2D, conv_params(8), "C3");
  g->add(LayerType::Add, add_params(), "A", {"C3", "C1"});
  g->add(LayerType::Conv2D, conv_params(8), "C4");
  g->add(LayerType::Dense1D, dense_params(10), "F");
  if (reversed) {
    move_outbound_to_back(*g, "C1", "C2");
  }
}

// I -> C1 -> C2 -> A (Add, inbound [C2, C1]) -> C3; all Conv2D but A.
inline void build_short_skip(Graph* g) {
  g->add(LayerType::InputData, input_params(8, 8, 4), "I");
  g->add(LayerType::Conv2D, conv_params(8), "C1");
  g->add(LayerType::Conv2D, conv_params(8), "C2");
  g->add(LayerType::Add, add_params(), "A", {"C2", "C1"});
  g->add(LayerType::Conv2D, conv_params(8), "C3");
}

// I -> a -> b -> S (Add, inbound [b, I]) -> c: a shortcut from the model
// input; all Conv2D but S.
inline void build_input_shortcut(Graph* g) {
  g->add(LayerType::InputData, input_params(8, 8, 4), "I");
  g->add(LayerType::Conv2D, conv_params(4), "a");
  g->add(LayerType::Conv2D, conv_params(4), "b");
  g->add(LayerType::Add, add_params(), "S", {"b", "I"});
  g->add(LayerType::Conv2D, conv_params(4), "c");
}

}  // namespace testing
}  // namespace lumeq
