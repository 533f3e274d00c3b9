// Variables of a layer and the inference Metrics.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "model/bitwidth.h"
#include "model/variables.h"
#include "python/bindings.h"
#include "python/numpy_conversion.h"
#include "python/py_metrics.h"

namespace lumeq {
namespace python {
namespace {

// Gives the numpy name of the array's dtype, such as float64, for use in error messages.
std::string dtype_text(const py::array& array) { return py::str(array.dtype()).cast<std::string>(); }

// Replaces a variable with a copy of `value`, whose dtype must be the one the
// variable's elements read as.
void set_variable(Variables& variables, const std::string& name, const py::array& value) {
  // The stored variable's type decides the dtype required. get on an unknown name fails before any
  // check here.
  const TensorType type = variables.get(name)->type();
  if (!is_tensor_type(type)) {
    throw std::invalid_argument("Unsupported variable type for " + name + " " + dtype_text(value));
  }
  const char* required = dtype_name(type);
  // The dtype must match exactly, with no conversion. For example, a float64 array for a float32
  // variable is refused with ValueError.
  if (!value.dtype().equal(py::dtype(required))) {
    throw std::invalid_argument("Unsupported variable type for " + name + " expected " + required +
                                " received " + dtype_text(value));
  }
  variables.set(name, array_to_dense(value, type));
}

// The bit width of an integer array; 0 for float32.
int evaluate_array_bitwidth(const py::array& variable) {
  // Each dtype equals at most one of these names, so the order only sets how many comparisons run.
  static const TensorType integer_types[] = {TensorType::int32, TensorType::int16, TensorType::int8,
                                             TensorType::uint16, TensorType::uint8};
  if (variable.dtype().equal(py::dtype("float32"))) {
    return 0;
  }
  for (TensorType type : integer_types) {
    if (variable.dtype().equal(py::dtype(dtype_name(type)))) {
      // The array is first copied into a Dense of its own type, then measured.
      return evaluate_bitwidth(*array_to_dense(variable, type));
    }
  }
  throw std::runtime_error("Wrong py::array type: cannot evaluate the bitwidth.");
}

}  // namespace

void bind_variables(py::module_& m) {
  // No constructor is bound, so Variables objects are only reached from layers. Assignment goes
  // through set_variable.
  py::class_<Variables, std::shared_ptr<Variables>>(m, "Variables")
      .def_property_readonly("names", &Variables::names)
      .def("__getitem__", [](const Variables& self, const std::string& name) { return tensor_to_array(self.get(name)); })
      .def("__setitem__", &set_variable);
}

void bind_evaluate_bitwidth(py::module_& m) {
  m.def("evaluate_bitwidth", &evaluate_array_bitwidth, py::arg("variable"),
        "\n   Evalutate the maximum bitwidth that the values of the variable take.\n\n   Args:\n"
        "       variable (:obj:`numpy.ndarray`): The variable on which the bitwidth is evaluated.\n   ");
}

void bind_metrics(py::module_& m) {
  // get throws std::invalid_argument, which pybind11 turns into ValueError. For example,
  // metrics["x"] raises "x : no such metrics". Unlike the parameter dictionaries, this is not a
  // MissingKeyError.
  py::class_<PyMetrics, std::shared_ptr<PyMetrics>>(m, "Metrics",
                                                    "\n      A set of 64-bit integer metrics indexed by name.\n      ")
      .def_property_readonly("names", &PyMetrics::names, "The list of metrics names")
      .def("__getitem__", &PyMetrics::get);
}

}  // namespace python
}  // namespace lumeq
