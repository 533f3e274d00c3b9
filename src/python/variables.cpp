// Variables of a layer and the inference Metrics.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "model/variables.h"
#include "python/bindings.h"
#include "python/numpy_conversion.h"
#include "python/py_metrics.h"

namespace lumeq {
namespace python {
namespace {

std::string dtype_text(const py::array& array) { return py::str(array.dtype()).cast<std::string>(); }

// Replaces a variable with a copy of `value`, whose dtype must be the one the
// variable's elements read as.
void set_variable(Variables& variables, const std::string& name, const py::array& value) {
  const TensorType type = variables.get(name)->type();
  if (!is_tensor_type(type)) {
    throw std::invalid_argument("Unsupported variable type for " + name + " " + dtype_text(value));
  }
  const char* required = dtype_name(type);
  if (!value.dtype().equal(py::dtype(required))) {
    throw std::invalid_argument("Unsupported variable type for " + name + " expected " + required +
                                " received " + dtype_text(value));
  }
  variables.set(name, array_to_dense(value, type));
}

}  // namespace

void bind_variables(py::module_& m) {
  py::class_<Variables, std::shared_ptr<Variables>>(m, "Variables")
      .def_property_readonly("names", &Variables::names)
      .def("__getitem__", [](const Variables& self, const std::string& name) { return tensor_to_array(self.get(name)); })
      .def("__setitem__", &set_variable);
}

void bind_metrics(py::module_& m) {
  py::class_<PyMetrics, std::shared_ptr<PyMetrics>>(m, "Metrics",
                                                    "\n      A set of 64-bit integer metrics indexed by name.\n      ")
      .def_property_readonly("names", &PyMetrics::names, "The list of metrics names")
      .def("__getitem__", &PyMetrics::get);
}

}  // namespace python
}  // namespace lumeq
