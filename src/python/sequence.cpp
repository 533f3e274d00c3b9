// Sequence, Pass and ProgramParts: the read-only view of a mapped model.
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "model/layer.h"
#include "mapping/sequence.h"
#include "python/bindings.h"

namespace lumeq {
namespace python {
namespace {

// The two parts of a program, copied out of the sequence's program bytes
// when made, so that they stay readable after the sequence is gone.
class PyProgramParts {
 public:
  // Both parts are copied when the object is made, so it no longer depends on the sequence's
  // buffer.
  explicit PyProgramParts(const Sequence::ProgramParts& parts)
      : info_(copy_of(parts.program_info)), data_(copy_of(parts.program_data)) {}

  const std::optional<std::string>& info() const { return info_; }
  const std::optional<std::string>& data() const { return data_; }

 private:
  // A null pointer becomes nullopt. A non-null pointer with size 0 becomes an empty string, so an
  // absent part stays distinct from an empty one.
  static std::optional<std::string> copy_of(ByteView view) {
    if (!view.data) {
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(view.data), view.size);
  }

  std::optional<std::string> info_;
  std::optional<std::string> data_;
};

// An absent part reads as None, and a present part reads as bytes, even when it is empty.
py::object bytes_or_none(const std::optional<std::string>& part) {
  return part ? py::object(py::bytes(*part)) : py::none();
}

}  // namespace

void bind_sequence(py::module_& m) {
  // No constructor is bound, so ProgramParts objects come only from Sequence.program_parts.
  py::class_<PyProgramParts>(m, "ProgramParts",
                             "\n    Represents a program split in different parts.\n"
                             "    program_info is the program part containing information on how to program the "
                             "device.\n"
                             "    program_data is the program part containing the program data required by lumeq to "
                             "configure the IP.\n    ")
      .def_property_readonly("program_info", [](const PyProgramParts& self) { return bytes_or_none(self.info()); })
      .def_property_readonly("program_data", [](const PyProgramParts& self) { return bytes_or_none(self.data()); });

  py::class_<Sequence, std::shared_ptr<Sequence>> sequence(
      m, "Sequence",
      "\n    Represents a sequence of layers.\n\n"
      "    Sequences can be mapped in Software or on a Device.\n    ");
  // Each read of layers builds a new Python list from the pass's layers.
  py::class_<Sequence::Pass, std::shared_ptr<Sequence::Pass>>(
      m, "Pass",
      "\n    Represents a subset of the Sequence.\n\n"
      "    Hardware Sequences can typically be split into multiple passes on devices that support\n"
      "    hardware partial reconfiguration feature, reducing the intervention of the software during\n"
      "    inference.\n    ")
      .def_property_readonly(
          "layers", [](const Sequence::Pass& self) { return self.layers; }, "Get the list of layers in this pass.");
  // After Pass, which `passes` names.
  sequence
      .def_property_readonly(
          "passes", [](const Sequence& self) { return self.passes(); }, "Get the list of passes in this sequence.")
      .def_property_readonly("backend", &Sequence::backend, "The backend type for this Sequence.")
      .def_property_readonly(
          "program",
          [](const Sequence& self) -> py::object {
            // Each read copies the program into a new bytes object, which stays valid after the
            // Sequence is gone. A null data pointer means there is no program, so the property
            // returns None.
            const ByteView program = self.program();
            if (!program.data) {
              return py::none();
            }
            return py::bytes(reinterpret_cast<const char*>(program.data), program.size);
          },
          "Get the hardware program for this sequence.\n\n"
          "        Returns None if the Sequence is not compatible with the selected Device.\n\n"
          "        :return: a bytes buffer or None\n        ")
      .def_property_readonly(
          "program_parts", [](const Sequence& self) { return PyProgramParts(self.program_parts()); },
          "Get the program, split in different parts")
      .def_property_readonly("name", &Sequence::name, "The name of the sequence");
}

}  // namespace python
}  // namespace lumeq
