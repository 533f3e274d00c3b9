// Layer and its nested class Layer.Mapping.
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mapping/hw_basic_type.h"
#include "mapping/hw_type.h"
#include "mapping/layer_mapping.h"
#include "model/layer.h"
#include "python/bindings.h"
#include "python/deferred_members.h"

namespace lumeq {
namespace python {
namespace {

// The component family a layer is asked about for each component type.
hw::BasicType family_of(hw::Type type) {
  // Collapses each specific component type onto the family that is_mappable_on checks. CNP1 and
  // CNP2 both check CNP, and both skip-DMA types check Merge. Any type not listed, including
  // future ones, checks BasicType::None.
  switch (type) {
    case hw::Type::HRC: return hw::BasicType::HRC;
    case hw::Type::CNP1:
    case hw::Type::CNP2: return hw::BasicType::CNP;
    case hw::Type::FNP2:
    case hw::Type::FNP3: return hw::BasicType::FNP;
    case hw::Type::SKIP_DMA_STORE:
    case hw::Type::SKIP_DMA_LOAD: return hw::BasicType::Merge;
    case hw::Type::TNP_B: return hw::BasicType::TNP_B;
    case hw::Type::TNP_R: return hw::BasicType::TNP_R;
    case hw::Type::DMA: return hw::BasicType::DMA;
    default: return hw::BasicType::None;
  }
}

// One flat list for a single inbound layer, else one list per inbound layer.
py::object input_dims(const Layer& layer) {
  // With one inbound shape the result is that shape's own list. With two it is a list of two
  // lists. With none it is an empty list, because the loop adds nothing.
  const auto shapes = layer.input_dimensions();
  if (shapes.size() == 1) {
    return py::cast(shapes[0].to_vector());
  }
  py::list dims;
  for (const auto& shape : shapes) {
    dims.append(py::cast(shape.to_vector()));
  }
  return std::move(dims);
}

// Copies of the components a mapping reads, as lists of NP.Component.
void bind_layer_mapping_members(py::class_<Layer::Mapping, std::shared_ptr<Layer::Mapping>>& cls) {
  constexpr const char* doc = "a list of ``NP.Component`` objects.";
  cls.def_property_readonly(
      "nps",
      [](const Layer::Mapping& mapping) {
        // A mapping whose components pointer is null reads as an empty list rather than None. The
        // vector is returned by value, so edits made in Python never reach the mapping.
        return mapping.components ? *mapping.components : std::vector<hw::Component>{};
      },
      doc);
  cls.def_property_readonly(
      "skipdma_loads",
      [](const Layer::Mapping& mapping) {
        std::vector<hw::Component> loads;
        // Only a LayerMapping carries skip-DMA components; any other Mapping object yields an
        // empty list.
        const auto* hardware = dynamic_cast<const LayerMapping*>(&mapping);
        if (hardware && hardware->skipdma_load()) {
          loads.push_back(*hardware->skipdma_load());
        }
        return loads;
      },
      doc);
  cls.def_property_readonly(
      "skipdma_stores",
      [](const Layer::Mapping& mapping) {
        std::vector<hw::Component> stores;
        if (const auto* hardware = dynamic_cast<const LayerMapping*>(&mapping)) {
          // Looks at the regular store first, then the dual-output store, and skips whichever is
          // null. The result therefore holds 0, 1 or 2 components, in that order.
          for (const hw::Component* store : {hardware->skipdma_store(), hardware->skipdma_store_dual_output()}) {
            if (store) {
              stores.push_back(*store);
            }
          }
        }
        return stores;
      },
      doc);
}

void bind_layer_members(py::class_<Layer, std::shared_ptr<Layer>>& cls) {
  // A None params is refused by argument matching, before the factory.
  cls.def(py::init([](const LayerParams* params, const std::string& name) { return Layer::create(params, name); }),
          py::arg("params").none(false), py::arg("name"));
  // hw_type is narrowed by family_of first. A type outside its switch is therefore asked about the
  // None family rather than raising.
  cls.def(
      "is_target_component",
      [](const Layer& layer, hw::Type hw_type) { return layer.is_mappable_on(family_of(hw_type)); },
      py::arg("hw_type"),
      "Checks whether the layer can be mapped on the specified hardware component type. ");
  cls.def_property_readonly("name", &Layer::get_name, "The layer name.");
  cls.def_property_readonly("macs", &Layer::get_macs, "The number of multiply-accumulate operations.");
  cls.def_property_readonly("input_dims", &input_dims, "The layer input dimensions.");
  cls.def_property_readonly(
      "output_dims",
      [](const Layer& layer) {
        // The library gives an unbuilt layer an output shape without dimension.
        const Shape dims = layer.output_dimensions();
        // std::runtime_error reaches Python as RuntimeError, so reading output_dims on an unbuilt
        // layer raises instead of returning an empty list.
        if (dims.empty()) {
          throw std::runtime_error("Cannot get output size before it is set.");
        }
        return dims.to_vector();
      },
      "The layer output dimensions.");
  // Views owned by the layer: each keeps the layer alive.
  cls.def_property_readonly(
      "variables",
      [](const std::shared_ptr<Layer>& layer) { return std::shared_ptr<Variables>(layer, &layer->variables()); },
      "The layer trainable variables.");
  // The const_cast is needed because the holder type is shared_ptr<LayerParams>, not
  // shared_ptr<const LayerParams>. The aliasing pointer shares the layer's ownership, so the
  // parameters object keeps its layer alive and is never freed on its own.
  cls.def_property_readonly(
      "parameters",
      [](const std::shared_ptr<Layer>& layer) -> py::object {
        auto* params = const_cast<LayerParams*>(layer->params());  // never changed from Python
        return py::cast(std::shared_ptr<LayerParams>(layer, params));
      },
      "The layer parameters set.");
  cls.def_property_readonly("input_bits", &Layer::input_bits, "The layer input bits.");
  cls.def_property_readonly("output_signed", &Layer::output_signed, "Whether output is signed or not.");
  cls.def_property_readonly(
      "inbounds", [](Layer& layer) { return layer.inbound_layers(); }, "The layer inbound layers.");
  cls.def_property_readonly(
      "mapping", [](Layer& layer) { return layer.mapping(); }, "The layer hardware mapping.");
  cls.def_property_readonly("splittable", &Layer::is_splittable, "The layer is splittable.");
}

}  // namespace

// Both classes are created before any members are defined. Because mapping is built with cls as
// its scope, Python sees it as Layer.Mapping. A single deferred callback then fills in the members
// of both classes.
void bind_layer(py::module_& m) {
  py::class_<Layer, std::shared_ptr<Layer>> cls(m, "Layer");
  py::class_<Layer::Mapping, std::shared_ptr<Layer::Mapping>> mapping(
      cls, "Mapping", "The mapping of a Layer on one or more Neural Processors.");
  // The members name LayerParams, Variables and the NP components, all
  // registered later.
  define_later([cls, mapping]() mutable {
    bind_layer_mapping_members(mapping);
    bind_layer_members(cls);
  });
}

}  // namespace python
}  // namespace lumeq
