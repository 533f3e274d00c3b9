#include "python/conversion_error.h"

namespace lumeq {
namespace python {
namespace {

// "[1] of type list", "np.int64(5) of type numpy.int64": built-in types
// without their module, long values cut short.
std::string describe(py::handle given) {
  const py::handle type = py::type::handle_of(given);
  const std::string module = py::str(type.attr("__module__"));
  const std::string name = py::str(type.attr("__qualname__"));
  std::string value = py::repr(given);
  constexpr size_t kLongest = 60;
  if (value.size() > kLongest) {
    value = value.substr(0, kLongest - 3) + "...";
  }
  return value + " of type " + (module == "builtins" ? name : module + "." + name);
}

}  // namespace

void throw_conversion_error(const std::string& subject, const std::string& accepted, py::handle given) {
  throw py::cast_error(subject + " must be " + accepted + "; got " + describe(given));
}

}  // namespace python
}  // namespace lumeq
