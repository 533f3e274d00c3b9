// Library messages may quote bytes of a model buffer or a program (a variable
// name, a key list, a version text) that are not valid UTF-8. pybind11's own
// translation makes its Python text with a strict decode, so such a message
// would surface as UnicodeDecodeError, with the library's text and exception
// type lost. This translator, tried before pybind11's, decodes those texts
// with replacement characters and raises the Python exception pybind11 gives
// the C++ type; every other exception is left to pybind11 unchanged.
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "python/bindings.h"

namespace lumeq {
namespace python {
namespace {

template <typename E>
bool is_a(const std::exception& error) {
  return dynamic_cast<const E*>(&error) != nullptr;
}

// pybind11's translation of the standard exceptions, most derived first.
PyObject* python_type_of(const std::exception& error) {
  const struct {
    bool (*matches)(const std::exception&);
    PyObject* type;
  } translations[] = {
      {is_a<std::bad_alloc>, PyExc_MemoryError},        {is_a<std::domain_error>, PyExc_ValueError},
      {is_a<std::invalid_argument>, PyExc_ValueError},  {is_a<std::length_error>, PyExc_ValueError},
      {is_a<std::out_of_range>, PyExc_IndexError},      {is_a<std::range_error>, PyExc_ValueError},
      {is_a<std::overflow_error>, PyExc_OverflowError},
  };
  for (const auto& translation : translations) {
    if (translation.matches(error)) {
      return translation.type;
    }
  }
  return PyExc_RuntimeError;
}

bool is_utf8(const char* text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict");
  if (decoded == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(decoded);
  return true;
}

void translate_invalid_text(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const std::exception& error) {
    const char* what = error.what();
    if (is_utf8(what)) {
      throw;
    }
    const py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "replace"));
    if (!text) {
      throw;
    }
    py::set_error(python_type_of(error), text);
  }
}

}  // namespace

void register_exception_translation() { py::register_local_exception_translator(translate_invalid_text); }

}  // namespace python
}  // namespace lumeq
