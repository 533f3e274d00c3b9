// The extension module `core` of the Python package lumeq.
#include <pybind11/pybind11.h>

#include <lumeq.h>

namespace py = pybind11;

PYBIND11_MODULE(core, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Native core of lumeq: quantized integer neural networks, bit-exact on the CPU.";
  m.attr("__version__") = lumeq::version();
}
