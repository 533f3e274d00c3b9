// Values from Python that do not convert, reported as a Python user reads
// them: what was given (its type and value) and what is accepted, where
// pybind11's own cast error names neither and suggests rebuilding it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace lumeq {
namespace python {

namespace py = pybind11;

// `subject` + " must be " + `accepted` + "; got " + the value and type of
// `given`, as the binding library's cast error (RuntimeError).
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
