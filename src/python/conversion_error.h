// Values from Python that do not convert. The message keeps the binding
// library's own start, "Unable to cast Python instance of type " and the
// value's type, and goes on with what is accepted and the value given, where
// pybind11's own text names neither and suggests rebuilding it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace lumeq {
namespace python {

namespace py = pybind11;

// The binding library's cast error (RuntimeError): "Unable to cast Python
// instance of type <class 'int'> to " + `accepted` + " (" + `subject` +
// ", got " + the value of `given` + ")".
[[noreturn]] void throw_conversion_error(const std::string& subject, const std::string& accepted,
                                         py::handle given);

// `given` as a T, converting as an argument would; otherwise the error above.
template <typename T>
T convert_or_throw(py::handle given, const std::string& subject, const std::string& accepted) {
  py::detail::make_caster<T> caster;
  if (!caster.load(given, true)) {
    throw_conversion_error(subject, accepted, given);
  }
  return py::detail::cast_op<T>(std::move(caster));
}

}  // namespace python
}  // namespace lumeq
