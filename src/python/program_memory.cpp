// get_program_memory_infos: the device memory a program needs, read from
// its bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "device/program_memory.h"
#include "program/program_info.h"
#include "python/bindings.h"

namespace lumeq {
namespace python {

namespace {

// Six byte counts computed once from a program's bytes and shown to Python as read-only values.
struct ProgramMemoryRequired {
  uint64_t input_memory;
  uint64_t input_descriptor_memory;
  uint64_t output_memory;
  uint64_t program_memory;
  uint64_t extra_program_memory;
  uint64_t program_descriptors_memory;
};

// Builds the __repr__ text with every field followed by B, for example input_memory=1024B.
std::string repr(const ProgramMemoryRequired& r) {
  return "<lumeq.ProgramMemoryRequired(input_memory=" + std::to_string(r.input_memory) +
         "B, input_descriptor_memory=" + std::to_string(r.input_descriptor_memory) +
         "B, output_memory=" + std::to_string(r.output_memory) + "B, program_memory=" +
         std::to_string(r.program_memory) + "B, extra_program_memory=" + std::to_string(r.extra_program_memory) +
         "B, program_descriptors_memory=" + std::to_string(r.program_descriptors_memory) + "B)>";
}

// ProgramInfo parses the bytes directly from the Python buffer without copying them. Each memory
// function then reads its requirement from that parsed information.
ProgramMemoryRequired memory_infos(const py::bytes& program) {
  // Read in place: bytes are immutable and the argument keeps them alive.
  const std::string_view view(program);
  const ProgramInfo info(reinterpret_cast<const uint8_t*>(view.data()), view.size());
  // Aggregate initialisation is positional, so this order must match the order in which the
  // struct's members are declared. Swapping two entries would silently swap the two reported
  // values.
  return {input_memory_required(info),        input_descriptor_memory_required(info),
          output_memory_required(info),       program_data_memory_required(info),
          extra_program_memory_required(info), program_descriptors_memory_required(info)};
}

}  // namespace

void bind_program_memory(py::module_& m) {
  using R = ProgramMemoryRequired;
  // No constructor is bound, so Python can only get instances returned by
  // get_program_memory_infos.
  py::class_<R>(m, "ProgramMemoryRequired")
      .def_property_readonly("input_memory", [](const R& r) { return r.input_memory; },
                             "memory required (in bytes) for one input")
      .def_property_readonly("input_descriptor_memory", [](const R& r) { return r.input_descriptor_memory; },
                             "memory required (in bytes) for one input descriptor")
      .def_property_readonly("output_memory", [](const R& r) { return r.output_memory; },
                             "memory required (in bytes) for one output")
      .def_property_readonly("program_memory", [](const R& r) { return r.program_memory; },
                             "memory required (in bytes) for program")
      .def_property_readonly("extra_program_memory", [](const R& r) { return r.extra_program_memory; })
      .def_property_readonly("program_descriptors_memory", [](const R& r) { return r.program_descriptors_memory; },
                             "memory required (in bytes) for program descriptors")
      .def("__repr__", &repr);
  // The py::bytes parameter means pybind11 accepts only bytes objects and raises TypeError for any
  // other argument type.
  m.def("get_program_memory_infos", &memory_infos, "Get the memory requirements for the given program");
}

}  // namespace python
}  // namespace lumeq
