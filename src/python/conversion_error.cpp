/*
 * Builds the cast error raised for a Python value that does not convert, naming its type, the
 * accepted form and a shortened repr.
 */
#include "python/conversion_error.h"

namespace lumeq {
namespace python {
namespace {

// The value's repr, long ones cut short.
std::string shown_value(py::handle given) {
  std::string value = py::repr(given);
  constexpr size_t kLongest = 60;
  if (value.size() > kLongest) {
    // A repr of 100 characters keeps its first 57 and gains "...", 60 in all.
    value = value.substr(0, kLongest - 3) + "...";
  }
  return value;
}

}  // namespace

void throw_conversion_error(const std::string& subject, const std::string& accepted, py::handle given) {
  const std::string type = py::str(py::type::handle_of(given));
  throw py::cast_error("Unable to cast Python instance of type " + type + " to " + accepted + " (" + subject +
                       ", got " + shown_value(given) + ")");
}

}  // namespace python
}  // namespace lumeq
