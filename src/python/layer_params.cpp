// LayerParams and the enumerations whose values parameter dictionaries hold.
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/layer_enums.h"
#include "model/layer_params.h"
#include "python/bindings.h"
#include "python/casters.h"
#include "python/param_dictionary.h"

namespace lumeq {
namespace python {
namespace {

// Tuple-valued parameter names and the two integer keys holding their parts.
const std::map<std::string, std::vector<std::string>> tuple_param_keys = {
    {"kernel_size", {"kernel_width", "kernel_height"}},
    {"kernel_stride", {"stride_x", "stride_y"}},
    {"pool_size", {"pooling_width", "pooling_height"}},
    {"pool_stride", {"pooling_stride_x", "pooling_stride_y"}},
};

// A stored key reads as its int; a tuple name as the list of its two keys.
py::object get_param(const LayerParams& params, const std::string& key) {
  // A key actually stored wins. If the parameter set holds a key named kernel_size, its own int is
  // returned rather than the width/height pair.
  if (params.has(key)) {
    return py::int_(params.get(key));
  }
  // Example: get("kernel_size") with kernel_width 3 and kernel_height 5 returns [3, 5]. The parts
  // come in the vector's order, width or x first.
  auto row = tuple_param_keys.find(key);
  if (row == tuple_param_keys.end()) {
    // Reached only for a key that is neither stored nor a tuple name. params.get is called solely
    // so that its own error surfaces; the py::int_ wrap is never completed.
    return py::int_(params.get(key));  // throws "Key <key> not found"
  }
  py::list values;
  for (const auto& part : row->second) {
    // If either part key is absent, params.get throws partway through the loop and the half-filled
    // list is dropped.
    values.append(params.get(part));
  }
  return std::move(values);
}

// export_values also places every enumerator directly in module m. Enumerator names must therefore
// stay distinct across these four enums, or a later one would overwrite an earlier one at module
// level.
void bind_enums(py::module_& m) {
  py::enum_<LayerType>(m, "LayerType", "The layer type")
      .value("Unknown", LayerType::Unknown)
      .value("InputData", LayerType::InputData)
      .value("InputConvolutional", LayerType::InputConvolutional)
      .value("FullyConnected", LayerType::FullyConnected)
      .value("Convolutional", LayerType::Convolutional)
      .value("SeparableConvolutional", LayerType::SeparableConvolutional)
      .value("Add", LayerType::Add)
      .value("Concatenate", LayerType::Concatenate)
      .value("Conv2D", LayerType::Conv2D)
      .value("InputConv2D", LayerType::InputConv2D)
      .value("DepthwiseConv2D", LayerType::DepthwiseConv2D)
      .value("Conv2DTranspose", LayerType::Conv2DTranspose)
      .value("Dequantizer", LayerType::Dequantizer)
      .value("DepthwiseConv2DTranspose", LayerType::DepthwiseConv2DTranspose)
      .value("BufferTempConv", LayerType::BufferTempConv)
      .value("DepthwiseBufferTempConv", LayerType::DepthwiseBufferTempConv)
      .value("StatefulRecurrent", LayerType::StatefulRecurrent)
      .value("Dense1D", LayerType::Dense1D)
      .value("Quantizer", LayerType::Quantizer)
      .value("WispPostProcessing", LayerType::WispPostProcessing)
      .export_values();

  py::enum_<Padding>(m, "Padding",
                     "Sets the effective padding of the input for convolution, thereby determining the output "
                     "dimensions. Naming conventions are the same as Keras/Tensorflow.")
      .value("Valid", Padding::Valid, "No padding")
      .value("Same", Padding::Same,
             "Padded so that output size is input size divided by the stride. It always produces a bottom right "
             "padding.")
      .value("SameUpper", Padding::SameUpper,
             "Padded so that output size is input size divided by the stride. It always produces a top left "
             "padding.")
      .export_values();

  py::enum_<PoolType>(m, "PoolType", "The pooling type")
      .value("NoPooling", PoolType::NoPooling, "No pooling applied")
      .value("Max", PoolType::Max, "Maximum pixel value is selected")
      .value("Average", PoolType::Average, "Average pixel value is selected")
      .export_values();

  py::enum_<ActivationType>(m, "ActivationType", "The activation type")
      .value("NoActivation", ActivationType::NoActivation, "No activation is applied")
      .value("ReLU", ActivationType::ReLU, "ReLU activation is selected")
      .value("LUT", ActivationType::LUT, "LUT activation is selected")
      .export_values();
}

}  // namespace

// The enums are registered first, so LayerType already exists as a Python type when the
// constructor and the layer_type property that use it are defined.
void bind_layer_params(py::module_& m) {
  bind_enums(m);

  py::class_<LayerParams, std::shared_ptr<LayerParams>> params(m, "LayerParams", "Parameters dictionary for layers");
  // entries is unpacked from the Python dict by the IntEntries caster. The result of
  // LayerParams::create is placed under a shared_ptr, which becomes its owner.
  params.def(py::init([](LayerType layer_type, const IntEntries& entries) {
               return std::shared_ptr<LayerParams>(LayerParams::create(layer_type, entries.entries));
             }),
             py::arg("layer_type"), py::arg("entries"),
             "\n        Create a generic LayerParams object.\n\n        Args:\n"
             "            layer_type (:obj:`LayerType`): Type of layer.\n"
             "            entries (dict): dictionary of key (string) and value (int) pairs.\n    ");
  // Lookup goes through get_param, so tuple names such as kernel_size return a two-element list
  // rather than a single int.
  params.def("get", &get_param, py::arg("key"),
             "\n        Retrieve a value from the LayerParams object.\n\n        Args:\n"
             "            key (str): key of the value.\n        Returns:\n"
             "            int: value associated to the key.\n        Raises:\n"
             "            ValueError: if the value is not present in the LayerParams object.\n    ");
  // def_copies is given a function built on LayerParams::clone, so each copy it makes is a
  // separate LayerParams object rather than another handle to self.
  def_copies(params, [](const LayerParams& self) { return std::shared_ptr<LayerParams>(LayerParams::clone(&self)); });
  // get_param is handed over as the lookup, so key-based attributes use the same resolution as
  // get().
  def_key_attributes(params, m, &get_param);
  // dir() on a LayerParams lists what LayerParams::keys returns.
  params.def("__dir__", &LayerParams::keys);
  params.def("has", &LayerParams::has, py::arg("key"),
             "\n        Check if a key is present in the LayerParams object.\n\n        Args:\n"
             "            key (str): key to be searched.\n        Returns:\n"
             "            bool: True if the key is present, otherwise false.\n    ");
  params.def_property_readonly("layer_type", &LayerParams::layer_type);
}

}  // namespace python
}  // namespace lumeq
