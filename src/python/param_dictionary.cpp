/*
 * Creates the exception class MissingKeyError for a module once, deriving it from both ValueError
 * and AttributeError. The class is cached as a module attribute, so every later call returns that
 * same class.
 */
#include "python/param_dictionary.h"

namespace lumeq {
namespace python {

py::object missing_key_error(py::module_& m) {
  if (py::hasattr(m, "MissingKeyError")) {
    return m.attr("MissingKeyError");
  }
  const std::string name = py::str(m.attr("__name__")).cast<std::string>() + ".MissingKeyError";
  const py::tuple bases = py::make_tuple(py::handle(PyExc_ValueError), py::handle(PyExc_AttributeError));
  auto error = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      name.c_str(), "A key the parameters do not hold, read as an attribute.", bases.ptr(), nullptr));
  if (!error) {
    throw py::error_already_set();
  }
  m.attr("MissingKeyError") = error;
  return error;
}

}  // namespace python
}  // namespace lumeq
