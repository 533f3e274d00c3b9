// The submodule graph_utils: the layer-graph queries of the hardware
// mapping, for tests and debugging tools.
#include <pybind11/stl.h>

#include "mapping/graph_utils.h"
#include "python/bindings.h"

namespace lumeq {
namespace python {
namespace {

using LayerPtr = std::shared_ptr<Layer>;

// None is refused by argument matching before the library is asked.
template <typename F>
void def_layer_query(py::module_& m, const char* name, F&& query) {
  m.def(name, std::forward<F>(query), py::arg().none(false));
}

// Every element must be a Layer: None or another object is refused before
// the library is asked.
LayerList layer_list(const std::vector<py::object>& items) {
  LayerList layers;
  layers.reserve(items.size());
  for (const py::object& item : items) {
    if (item.is_none() || !py::isinstance<Layer>(item)) {
      throw py::type_error("Expected a sequence of Layer objects.");
    }
    layers.push_back(item.cast<LayerPtr>());
  }
  return layers;
}

}  // namespace

void bind_graph_utils(py::module_& m) {
  py::module_ graph = m.def_submodule(
      "graph_utils",
      "Lumeq graph utilities software internal functions. These are meant for testing, debugging and validation "
      "only.");
  def_layer_query(graph, "extract_main_branch",
                  [](const LayerPtr& layer) { return get_skipconnect_branch(layer).first; });
  def_layer_query(graph, "extract_skip_branch",
                  [](const LayerPtr& layer) { return get_skipconnect_branch(layer).second; });
  // The stateless forms: a script's query learns nothing that outlives it.
  using LayerToLayer = LayerPtr (*)(const LayerPtr&);
  using LayerTest = bool (*)(const LayerPtr&);
  def_layer_query(graph, "get_mappable_layer", static_cast<LayerToLayer>(&get_mappable_layer));
  def_layer_query(graph, "dual_output_to_store_dma", static_cast<LayerTest>(&is_dual_output_to_store_dma));
  graph.def(
      "first_mappable_layer",
      [](const std::vector<py::object>& layers) { return first_mappable_layer(layer_list(layers)); }, py::arg());
  graph.def(
      "last_mappable_layer",
      [](const std::vector<py::object>& layers) { return last_mappable_layer(layer_list(layers)); }, py::arg());
  def_layer_query(graph, "next_mappable_layer", static_cast<LayerToLayer>(&next_mappable_layer));
  def_layer_query(graph, "previous_mappable_layer", static_cast<LayerToLayer>(&previous_mappable_layer));
  def_layer_query(graph, "is_merge_layer", static_cast<LayerTest>(&is_merge));
}

}  // namespace python
}  // namespace lumeq
