// Optimizer: the learning parameters of a model's last layer.
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "model/layer_params.h"
#include "python/bindings.h"
#include "python/param_dictionary.h"

namespace lumeq {
namespace python {

// Adds the Python class Optimizer and the factory LumeqUnsupervised to `m`. The class is held by
// shared_ptr, so objects returned by LearningParams::create and clone can be handed to Python and
// shared with C++.
void bind_optimizer(py::module_& m) {
  py::class_<LearningParams, std::shared_ptr<LearningParams>> optimizer(m, "Optimizer",
                                                                          "Optimizer generic parameters");
  optimizer.def("get", &LearningParams::get, py::arg("key"),
                "\n        Retrieve a value from the LearningParams object.\n\n        Args:\n"
                "            key (str): key of the value.\n        Returns:\n"
                "            int: value associated to the key.\n        Raises:\n"
                "            ValueError: if the value is not present in the LearningParams object.\n    ");
  // Both __copy__ and __deepcopy__ return a new object built by clone from a pointer to self. The
  // Python copy therefore never shares state with the original.
  def_copies(optimizer, [](const LearningParams& self) { return LearningParams::clone(&self); });
  // Python calls __getattr__ only after normal lookup fails, so opt.num_weights reads the stored
  // key. This call also registers MissingKeyError on `m` the first time it runs.
  def_key_attributes(optimizer, m, [](const LearningParams& self, const std::string& key) { return self.get(key); });
  // dir() lists the stored keys, so completion offers exactly the names that __getattr__ can
  // resolve.
  optimizer.def("__dir__", &LearningParams::keys);
  // The library has a single learning type; Python sees its value.
  optimizer.def_property_readonly("learning_type",
                                  [](const LearningParams& self) { return static_cast<int>(self.learning_type()); });

  // Every argument except num_weights has a default. The default for min_plasticity is the float
  // 0.1 widened to double, which is 0.100000001490116… and not exactly 0.1.
  m.def(
      "LumeqUnsupervised",
      [](uint32_t num_weights, uint32_t num_classes, double initial_plasticity, double learning_competition,
         double min_plasticity, double plasticity_decay) {
        // Every entry is stored as a double. Converting the two uint32_t counts is exact, because
        // a double holds every integer up to 2^53.
        const std::map<std::string, double> entries = {
            {"num_weights", static_cast<double>(num_weights)},
            {"num_classes", static_cast<double>(num_classes)},
            {"initial_plasticity", initial_plasticity},
            {"learning_competition", learning_competition},
            {"min_plasticity", min_plasticity},
            {"plasticity_decay", plasticity_decay},
        };
        // The learning type is fixed here, so any Optimizer made through this factory reports
        // LumeqUnsupervised as its learning_type.
        return LearningParams::create(LearningType::LumeqUnsupervised, entries);
      },
      py::arg("num_weights"), py::arg("num_classes") = 1u, py::arg("initial_plasticity") = 1.0,
      py::arg("learning_competition") = 0.0, py::arg("min_plasticity") = static_cast<double>(0.1f),
      py::arg("plasticity_decay") = 0.25,
      "\n   Prepare the Lumeq Unsupervised optimizer for learning of the last layer.\n\n   Args:\n"
      "       num_weights (int): number of connections for each neuron.\n"
      "       num_classes (int, optional): number of classes when running in a\n"
      "           'labeled mode'.\n"
      "       initial_plasticity (float, optional): defines how easily the weights\n"
      "           will change when learning occurs.\n"
      "       learning_competition (float, optional): controls competition between\n"
      "           neurons.\n"
      "       min_plasticity (float, optional): defines the minimum level to which\n"
      "           plasticity will decay.\n"
      "       plasticity_decay (float, optional): defines the decay of plasticity\n"
      "           with each learning step.\n"
      "       optimizer(:obj:`lumeq.LearningParams`): the optimizer used for\n"
      "           learning\n   ");
}

}  // namespace python
}  // namespace lumeq
