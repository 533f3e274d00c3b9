// Model: built from layers or loaded from a file, compiled, mapped, saved
// and inspected from Python.
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device.h"
#include "mapping/hw_component.h"
#include "mapping/layer_mapping.h"
#include "mapping/map_constraints.h"
#include "mapping/sequence.h"
#include "python/bindings.h"
#include "python/casters.h"
#include "python/deferred_members.h"
#include "python/file_wait.h"
#include "python/model_file.h"
#include "python/py_hardware_device.h"
#include "python/py_model.h"
#include "python/without_interpreter.h"

namespace lumeq {
namespace python {
namespace {

using Layers = AnySequence<std::shared_ptr<Layer>>;
using ModelClass = py::class_<PyModel, std::shared_ptr<PyModel>>;

// The components a layer's hardware mapping occupies: its skip-DMA load and
// store components, then its component list (the dual-output store is not
// counted). A layer without a hardware mapping has none.
std::vector<hw::Component> components_of(const Layer& layer) {
  std::vector<hw::Component> components;
  const LayerMapping* mapping = find_layer_mapping(layer);
  if (!mapping) {
    return components;
  }
  // Load first, then store. A null pointer means the mapping has no such component and is skipped;
  // the dual-output store is deliberately not in this list.
  for (const hw::Component* skipdma : {mapping->skipdma_load(), mapping->skipdma_store()}) {
    if (skipdma) {
      components.push_back(*skipdma);
    }
  }
  // Appended after the skip-DMA components, so the order is load, store, then the mapping's own
  // component list.
  components.insert(components.end(), mapping->components->begin(), mapping->components->end());
  return components;
}

// Example: two mapped layers, each with one CNP1 and a skip-DMA store, give {CNP1: 2,
// SKIP_DMA_STORE: 2}. Types that are not used are absent from the dict rather than counted as
// zero.
std::map<hw::Type, uint32_t> component_count(PyModel& self) {
  std::map<hw::Type, uint32_t> counts;
  for (const auto& layer : self.model().get_layers()) {
    for (const hw::Component& component : components_of(*layer)) {
      ++counts[component.type];
    }
  }
  return counts;
}

// Summed in 64 bits: large models do not wrap.
uint64_t external_memory_size(PyModel& self) {
  uint64_t size = 0;
  // Walks sequences, then passes, then layers, unlike component_count, which walks get_layers. A
  // layer listed in several passes adds its external size once per pass.
  for (const auto& sequence : self.model().sequences()) {
    for (const auto& pass : sequence->passes()) {
      for (const auto& layer : pass->layers) {
        for (const hw::Component& component : components_of(*layer)) {
          size += component.mem_info.external_size;
        }
      }
    }
  }
  return size;
}

const char kModelDoc[] = R"(
        An Lumeq neural ``Model``, represented as a hierarchy of layers.

        The ``Model`` class is the main interface to Lumeq and allows:

        - to create an empty ``Model`` to which you can add layers
          programmatically using the sequential API,
        - to reload a full ``Model`` from a serialized file or a memory
          buffer,
        - to create a new ``Model`` from a list of layers taken from an
          existing ``Model``.

        It provides methods to instantiate, train, test and save models.

        The ``Model`` input and output shapes have 4 dimensions, the first one
        being the number of samples.

        The ``Model`` accepts only uint8 tensors as inputs, whose values are
        encoded using either 1, 2, 4 or 8-bit precision (i.e. whose max value
        is 1, 3, 15 or 255 respectively). If the inputs are 8-bit, then the
        first layer of the ``Model`` must be a convolutional layer with either
        1 or 3 input channels.

        The ``Model`` output tensor can be int8 or uint8 when the last layer
        has activations, else int32.

        Args:
            filename (str, optional): path to the serialized Model.
            layers (list, optional): list of layers that will be copied to
                the new Model.
        )";

void bind_structure(ModelClass& cls) {
  // Registered before the layers overload, so a str argument is tried as a filename first.
  cls.def(py::init<const std::string&>(), py::arg("filename"), R"(
        Reload a full ``Model`` from a serialized file.

        Args:
            filename (str): path to the serialized Model. If None, an empty
                sequential model will be created, or filled with the layers
                in the layers list provided.
        )");
  // The default empty list makes Model() an empty model. Layers accepts any sequence of layers,
  // not only a list.
  cls.def(py::init([](const Layers& layers) { return std::make_shared<PyModel>(layers.items); }),
          py::arg("layers") = py::list(), R"(
        Create an empty ``Model`` or from a list of layers taken from an existing ``Model``

        Args:
            layers (list): list of layers that will be copied to the new
                Model. If the list does not start with an input layer, it will
                be added automatically.
        )");
  cls.def(
      "add",
      [](PyModel& self, std::shared_ptr<Layer> layer, const Layers& inbound_layers) {
        // An empty inbound list is passed through as empty; Model::add then picks the inbound
        // layer itself, as the docstring describes.
        self.model().add(std::move(layer), inbound_layers.items);
      },
      py::arg("layer"), py::arg("inbound_layers") = py::list(), R"(
        Add a layer to the current model.

        A list of inbound layers can optionally be specified. These layers
        must already be included in the model. If no inbound layer is
        specified, and the layer is not the first layer in the model, the last
        included layer will be used as inbound layer.

        :param layer: the layer instance to add to the model.
        :type layer: Layer
        :param inbound_layers: an optional list of inbound layers.
        :type inbound_layers: list
        )");
  cls.def("pop_layer", [](PyModel& self) { self.model().pop_layer(); }, R"(
        Remove the last layer of the current model.
        )");
  cls.def(
      "compile",
      [](PyModel& self, const LearningParams* optimizer) {
        // A Python None arrives as a null pointer because the parameter is a pointer. It is
        // refused here with RuntimeError before compile is reached.
        if (!optimizer) {
          throw std::runtime_error("Cannot compile a model without an optimizer.");
        }
        self.model().compile(*optimizer);
      },
      py::arg("optimizer"), R"(
      Select and prepare the optimizer for learning of the last layer.

      Args:
          optimizer(:obj:`lumeq.LearningParams`): the optimizer used for learning
      )");
  // constraints defaults to None, which arrives as an empty shared_ptr. device and constraints are
  // moved into map, so this lambda keeps no reference to them.
  cls.def(
      "_map",
      [](PyModel& self, std::shared_ptr<Device> device, bool hw_only, std::shared_ptr<MapConstraints> constraints) {
        self.model().map(std::move(device), hw_only, std::move(constraints));
      },
      py::arg("device"), py::arg("hw_only") = false, py::arg("constraints") = py::none());
  const char* get_layer_doc = R"(
      Get a reference to a specific layer.

      This method allows a deeper introspection of the model by providing
      access to the underlying layers.

      :param layer_name: the name of the layer to retrieve
      :type layer_name: str
      :param layer_index: the index of the layer to retrieve
      :type layer_index: int
      :return: a Layer
      )";
  // Two overloads share the name get_layer. A str selects lookup by name and an int by index. A
  // negative index fails uint64_t conversion, so no overload matches and TypeError is raised.
  cls.def(
      "get_layer", [](PyModel& self, const std::string& name) { return self.model().get_layer(name); },
      py::arg("layer_name"), get_layer_doc);
  cls.def(
      "get_layer", [](PyModel& self, uint64_t index) { return self.model().get_layer(index); },
      py::arg("layer_index"), get_layer_doc);
  // num_add_classes is converted to int32_t before PyModel::add_classes runs; a value outside that
  // range fails argument conversion.
  cls.def(
      "add_classes", [](PyModel& self, int32_t count) { self.add_classes(count); }, py::arg("num_add_classes"), R"(
        Adds classes to the last layer of the model.

        A model with a compiled last layer is ready to learn using the Lumeq
        built-in learning algorithm. This function adds new classes (i.e.
        new neurons) to the last layer, keeping the previously learned
        neurons.

        Args:
            num_add_classes (int): number of classes to add to the last layer

        Raises:
            RuntimeError: if the last layer is not compiled
        )");
}

void bind_files(ModelClass& cls) {
  // A signal that arrives while a save waits (for a lease, another
  // program's lock) runs its handler then, in the main thread, as it would
  // during open(path, "wb"); one that raises stops the save.
  set_wait_check(&answer_signals);
  cls.def(
      "save",
      [](PyModel& self, const std::string& model_file) {
        // Serialization runs while the interpreter lock is still held. Only the file write below
        // runs without it.
        const std::vector<uint8_t> buffer = self.model().to_buffer();
        // The file is written without the interpreter lock: a save may wait
        // for another program's lock on it, and the other threads run on
        // meanwhile.
        try {
          // The reference captures of model_file and buffer are sound because without_interpreter
          // runs the lambda before this call returns.
          without_interpreter([&] { save_model_file(model_file, buffer); });
        } catch (const SignalHandlerRaised&) {
          // error_already_set takes up the Python exception the signal handler left pending, so
          // Python sees that exception rather than a C++ one.
          throw py::error_already_set();
        }
      },
      py::arg("model_file"), R"(
           Saves all the model configuration (all layers and weights) to a
           file on disk.

           :param model_file: full path of the serialized model (.fbz file).
           :type model_file: str
           )");
  cls.def(
      "to_buffer",
      [](PyModel& self) {
        const std::vector<uint8_t> buffer = self.model().to_buffer();
        // py::bytes copies the data, so the returned object does not depend on buffer, which is
        // freed when the lambda returns.
        return py::bytes(reinterpret_cast<const char*>(buffer.data()), buffer.size());
      },
      R"(
           Serializes all the model configuration (all layers and weights) to a
           bytes buffer.
           )");
}

void bind_properties(ModelClass& cls) {
  cls.def_property_readonly(
      "sequences", [](PyModel& self) { return self.model().sequences(); }, "The list of layer sequences in the Model");
  cls.def_property_readonly(
      "layers", [](PyModel& self) { return self.model().get_layers(); }, "Get a list of layers in current model.");
  // A copy: adding a layer or classes drops the model's own parameters.
  cls.def_property_readonly(
      "learning",
      [](PyModel& self) -> py::object {
        const LearningParams* learning = self.model().learning();
        // A model with no learning parameters reads as None, not as an empty object.
        return learning ? py::cast(LearningParams::clone(learning)) : py::none();
      },
      "The learning parameters set.");
  cls.def_property_readonly(
      "input_shape", [](PyModel& self) { return self.model().input_shape().to_vector(); },
      "The model input dimensions.");
  cls.def_property_readonly(
      "output_shape", [](PyModel& self) { return self.model().output_shape().to_vector(); },
      "The model output dimensions.");
  cls.def_property_readonly(
      "metrics", [](const std::shared_ptr<PyModel>& self) { return std::shared_ptr<PyMetrics>(self, &self->metrics()); },
      "The model metrics.");
  cls.def_property_readonly(
      "ip_version", [](PyModel& self) { return self.model().get_ip_version(); },
      "The IP version this model is compatible with.");
  cls.def_property_readonly(
      "device",
      [](PyModel& self) {
        const std::shared_ptr<Device> device = self.model().device();
        // An unmapped model has no device and reads as None.
        return device ? py::cast(device) : py::none();
      }, "The Device the Model is mapped to.");
  cls.def_property_readonly(
      "layer_count", [](PyModel& self) { return self.model().get_layer_count(); }, "The number of layers.");
  // The std::map is turned into a Python dict keyed by NP type.
  cls.def_property_readonly("component_count", &component_count,
                            "A dictionary with the number of components per type used in the model.");
  cls.def_property_readonly("external_memory_size", &external_memory_size,
                            "Returns model external memory usage in Bytes.");
  cls.def_property_readonly(
      "macs", [](PyModel& self) { return self.model().get_macs(); },
      "Returns model number of multiply-accumulate operations.");
  // Only hardware devices with a power meter record events.
  cls.def_property_readonly(
      "power_events", [](PyModel& self) { return power_event_list(self.power_events()); },
      "Copy of power events logged after inference");
}

}  // namespace

void bind_model(py::module_& m) {
  // The class exists from here on, but every member is added by one deferred callback in the order
  // structure, files, inference, properties.
  ModelClass cls(m, "Model", kModelDoc);
  // The members name layers, devices, sequences, ...: all registered later.
  define_later([cls]() mutable {
    bind_structure(cls);
    bind_files(cls);
    bind_model_inference(cls);
    bind_properties(cls);
  });
}

}  // namespace python
}  // namespace lumeq
