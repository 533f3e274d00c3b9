// Components of the submodule NP: Ident, Type, Info, NpSpace, MemoryInfo and
// Component.
#include <pybind11/stl.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "mapping/hw_component.h"
#include "mapping/hw_ident.h"
#include "mapping/hw_type.h"
#include "mapping/memory_info.h"
#include "mapping/np_info.h"
#include "mapping/np_space.h"
#include "python/bindings.h"
#include "python/conversion_error.h"

namespace lumeq {
namespace python {
namespace {

// "(col, row, id)": the channel is not shown.
std::string ident_text(const hw::Ident& ident) {
  // Both __str__ and __repr__ use this text, so two Idents that differ only in channel print
  // alike; col 3, row 1, id 2 gives "(3, 1, 2)".
  return "(" + std::to_string(ident.col) + ", " + std::to_string(ident.row) + ", " + std::to_string(ident.id) +
         ")";
}

// The whole iterable converted before anything changes; an element that is
// not a Type raises a cast error naming it.
std::set<hw::Type> types_of(const py::iterable& types) {
  // A std::set drops duplicates and keeps its own order, so [CNP1, HRC, CNP1] becomes two entries.
  std::set<hw::Type> result;
  // A generator passed here is consumed by this single pass.
  for (auto item : types) {
    result.insert(convert_or_throw<hw::Type>(item, "an element of types", "a member of NP.Type"));
  }
  return result;
}

// With py::is_operator, pybind11 returns NotImplemented when the other operand is not a T, so
// Python falls back to its default comparison instead of raising.
template <typename T>
void def_equality(py::class_<T>& cls) {
  cls.def("__eq__", [](const T& a, const T& b) { return a == b; }, py::is_operator());
}

void bind_ident(py::module_& np_module) {
  py::class_<hw::Ident> cls(np_module, "Ident",
                            "\n    Represents the unique identifier for a Hardware Component.\n\n"
                            "    This includes the component position on the mesh (row, column, id) and\n"
                            "    the channel index for skip DMAs.");
  // Overloads are picked by argument count; a value outside 0..255 fails the uint8_t conversion,
  // so no overload matches and Python gets a TypeError.
  cls.def(py::init<uint8_t, uint8_t, uint8_t>());
  cls.def(py::init<uint8_t, uint8_t, uint8_t, uint8_t>());
  cls.def_readwrite("col", &hw::Ident::col, "Hardware Component column number");
  cls.def_readwrite("row", &hw::Ident::row, "Hardware Component row number");
  cls.def_readwrite("id", &hw::Ident::id, "Hardware Component id");
  cls.def_readwrite("channel", &hw::Ident::channel, "Component channel");
  // The same function backs __repr__, so the repr does not show the channel either.
  cls.def("__str__", &ident_text);
  cls.def("__repr__", &ident_text);
  def_equality(cls);
}

void bind_type(py::module_& np_module) {
  // export_values also puts each member directly on NP, so NP.HRC works as well as NP.Type.HRC.
  py::enum_<hw::Type>(np_module, "Type", "Harwdare Component type")
      .value("HRC", hw::Type::HRC, "High Resolution Convolution")
      .value("CNP1", hw::Type::CNP1, "Convolutional Neural Processor Type 1")
      .value("CNP2", hw::Type::CNP2, "Convolutional Neural Processor Type 2")
      .value("FNP2", hw::Type::FNP2, "FullyConnected Neural Processor (external memory)")
      .value("FNP3", hw::Type::FNP3, "FullyConnected Neural Processor (internal memory)")
      .value("TNP_B", hw::Type::TNP_B, "Temporal Neural Processor Buffered")
      .value("TNP_R", hw::Type::TNP_R, "Temporal Neural Processor Recurrent")
      .value("SKIP_DMA_STORE", hw::Type::SKIP_DMA_STORE, "Skip DMA store engine")
      .value("SKIP_DMA_LOAD", hw::Type::SKIP_DMA_LOAD, "Skip DMA load engine")
      .export_values();
}

void bind_info(py::module_& np_module) {
  py::class_<np::Info> cls(np_module, "Info",
                           "\n        Describes a hardware component.\n\n"
                           "        Includes its unique identifier and the set of hardware types it supports.\n        ");
  // The factory accepts any iterable for types (list, tuple, set) and sends it through types_of;
  // has_lut may be omitted and is then false.
  cls.def(py::init([](const hw::Ident& ident, const py::iterable& types, bool has_lut) {
            return np::Info(ident, types_of(types), has_lut);
          }),
          py::arg("ident"), py::arg("types"), py::arg("has_lut") = false);
  // Unlike the constructor, this factory gives has_lut no default.
  cls.def_static("hrc", &np::Info::hrc, py::arg("has_lut"), "Construct an lumeq.NP.Info for HRC with optional LUT.");
  cls.def_readwrite("ident", &np::Info::ident, "Hardware Component identifier");
  // The getter builds a new list in set order on each read, so appending to the returned list
  // leaves the Info unchanged; assign a new iterable to types instead.
  cls.def_property(
      "types", [](const np::Info& info) { return std::vector<hw::Type>(info.types.begin(), info.types.end()); },
      [](np::Info& info, const py::iterable& types) { info.types = types_of(types); },
      "Hardware Component supported types");
  cls.def_readwrite("has_lut", &np::Info::has_lut, "Indicate whether the NP has a lookup table.");
  def_equality(cls);
}

void bind_np_space(py::module_& np_module) {
  // Every field is read-only and the only constructor takes no arguments, so Python can read an
  // NpSpace but not build a specific one.
  py::class_<NpSpace>(np_module, "NpSpace",
                      "\n      Represents the part of the input used by this Neural Processor if a layer is split "
                      "over several NPs.")
      .def(py::init<>())
      .def_readonly("x", &NpSpace::x, "X index")
      .def_readonly("y", &NpSpace::y, "Y index")
      .def_property_readonly(
          "shape", [](const NpSpace& space) { return space.shape.to_vector(); }, "Shape of the space");
}

void bind_memory_info(py::module_& np_module) {
  py::class_<MemoryInfo> cls(np_module, "MemoryInfo",
                             "Represents memory usage information for a Hardware Component.\n\n"
                             "      This includes memory used by inputs, weights, and any external buffers.\n"
                             "      All sizes are in bytes.\n      ");
  // Every size is read-only, so a MemoryInfo made in Python keeps its default values.
  cls.def(py::init<>());
  cls.def_readonly("input_size", &MemoryInfo::input_size, "Input memory size. (Bytes)");
  cls.def_readonly("weight_size", &MemoryInfo::weight_size, "Weight memory size. (Bytes)");
  cls.def_readonly("external_size", &MemoryInfo::external_size, "External memory size. (Bytes)");
  cls.def_readonly("stsram_32b_size", &MemoryInfo::stsram_32b_size, "Stsram size for Wisp. (Number of 32-bits words)");
  cls.def_readonly("fsram_64b_size", &MemoryInfo::fsram_64b_size, "Fsram Wisp memory size. (Number of 64-bits words)");
  cls.def_readonly("tsram_51b_size", &MemoryInfo::tsram_51b_size, "Tsram Wisp memory size. (Number of 51-bits words)");
  cls.def_readonly("evsram_32b_size", &MemoryInfo::evsram_32b_size,
                   "Evsram Wisp memory size. (Number of 32-bits words)");
  def_equality(cls);
}

void bind_component(py::module_& np_module) {
  // No constructor is bound, so Python cannot create a Component; instances only come from C++
  // calls that return them.
  py::class_<hw::Component> cls(np_module, "Component", "\n      An Lumeq component");
  cls.def_readonly("ident", &hw::Component::ident, "Hardware Component identifier");
  cls.def_readonly("type", &hw::Component::type, "Hardware Component type");
  cls.def_readonly("mem_info", &hw::Component::mem_info, "Hardware Component memory information");
  // Member functions bound as read-only properties are called on every access.
  cls.def_property_readonly("filters", &hw::Component::filters, "Number of filters processed by the Neural Processor");
  cls.def_property_readonly("start_neuron", &hw::Component::start_neuron,
                            "Index of the first filter processed by the Neural Processor");
  // An empty optional becomes a default NpSpace rather than None, so Python cannot tell "no
  // partition" apart from a default-constructed one.
  cls.def_property_readonly(
      "spatial_partition",
      [](const hw::Component& component) { return component.spatial_partition().value_or(NpSpace()); },
      "Spatial partition processed by the Neural Processor");
  cls.def_property_readonly("single_buffer", &hw::Component::single_buffer,
                            "Neural Processor uses a single or dual input buffer");
  def_equality(cls);
}

}  // namespace

void bind_np_components(py::module_& m) {
  // NP must already be an attribute of m; bind_mesh creates it with def_submodule, so it has to
  // run before this function.
  auto np_module = m.attr("NP").cast<py::module_>();
  bind_ident(np_module);
  bind_type(np_module);
  bind_info(np_module);
  bind_np_space(np_module);
  bind_memory_info(np_module);
  bind_component(np_module);
}

}  // namespace python
}  // namespace lumeq
