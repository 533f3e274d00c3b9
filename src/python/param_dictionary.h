// What the parameter dictionaries (LayerParams, Optimizer) share as Python
// objects: copies, and their keys read as attributes. A key that is not
// stored raises MissingKeyError, which is both
// the ValueError "Key <key> not found" that callers of the dictionaries
// expect and an AttributeError, the error Python's own protocols look for:
// hasattr, copy.deepcopy, help() and numpy.asarray probe attributes such as
// __deepcopy__ or __array__ and would fail on a plain ValueError.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace lumeq {
namespace python {

namespace py = pybind11;

// The class MissingKeyError of `m`, registered on the first call.
py::object missing_key_error(py::module_& m);

// Defines `__getattr__(key)` on `cls` as `get(self, key)`, whose
// std::invalid_argument for a missing key becomes a MissingKeyError.
template <typename Class, typename Get>
void def_key_attributes(Class& cls, py::module_& m, Get get) {
  using Self = typename Class::type;
  cls.def(
      "__getattr__",
      [error = missing_key_error(m), get](const Self& self, const std::string& key) {
        try {
          return get(self, key);
        } catch (const std::invalid_argument& missing) {
          PyErr_SetString(error.ptr(), missing.what());
          throw py::error_already_set();
        }
      },
      py::arg("key"));
}

// Defines `__copy__` and `__deepcopy__` as `clone(self)`: parameters hold no
// objects, so a deep copy is a copy.
template <typename Class, typename Clone>
void def_copies(Class& cls, Clone clone) {
  using Self = typename Class::type;
  cls.def("__copy__", clone);
  cls.def("__deepcopy__", [clone](const Self& self, const py::dict&) { return clone(self); }, py::arg("memo"));
}

}  // namespace python
}  // namespace lumeq
