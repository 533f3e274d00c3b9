// The submodule NP, with SramSize, its constants and Mesh.
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "mapping/mesh.h"
#include "mapping/sram_size.h"
#include "python/bindings.h"
#include "python/casters.h"
#include "python/deferred_members.h"

namespace lumeq {
namespace python {
namespace {

using InfoList = AnySequence<np::Info>;

// The constants the module hands out. Their Python objects refer to these
// and refuse every assignment, so no code can change what others read.
const SramSize sram_constants[] = {SramSize_v1, SramSize_v2, SramSize_wisp};
// The names pair with sram_constants by index, so both arrays must keep the same order and length.
const char* const sram_constant_names[] = {"SramSize_v1", "SramSize_v2", "SramSize_wisp"};

// Addresses are compared, not values: a copy equal to SramSize_v1 is not at one of these addresses
// and stays writable.
bool is_sram_constant(const SramSize& size) {
  for (const auto& constant : sram_constants) {
    if (&size == &constant) {
      return true;
    }
  }
  return false;
}

// Each entry becomes one property; the member pointer lets a single getter and setter pair serve
// all six fields.
struct SramField {
  const char* name;
  uint32_t SramSize::*member;
  const char* doc;
};

const SramField sram_fields[] = {
    {"input_bytes", &SramSize::input_bytes,
     "Size of shared input packet SRAM available inside the mesh for each two NPs. (Bytes)."},
    {"weight_bytes", &SramSize::weight_bytes,
     "Size of shared filter SRAM available inside the mesh for each two NPs. (Bytes)."},
    {"stsram_32b_size", &SramSize::stsram_32b_size, "Size of STSRAM in 32-bit words (Wisp only)."},
    {"fsram_64b_size", &SramSize::fsram_64b_size, "Size of FSRAM in 64-bit words (Wisp only)."},
    {"tsram_51b_size", &SramSize::tsram_51b_size, "Size of TSRAM in 51-bit words (Wisp only)."},
    {"evsram_32b_size", &SramSize::evsram_32b_size, "Size of EVSRAM in 32-bit words (Wisp only)."},
};

void bind_sram_size(py::module_& np_module) {
  py::class_<SramSize> cls(np_module, "SramSize", "Size of shared SRAM available inside the mesh.\n      ");
  cls.def(py::init<>());
  // Only the two byte sizes are set; the word counts keep the values of a default-constructed
  // SramSize.
  cls.def(py::init([](uint32_t input_bytes, uint32_t weight_bytes) {
            SramSize size;
            size.input_bytes = input_bytes;
            size.weight_bytes = weight_bytes;
            return size;
          }),
          py::arg("input_bytes"), py::arg("weight_bytes"));
  cls.def(py::init([](uint32_t stsram, uint32_t fsram, uint32_t tsram, uint32_t evsram) {
            // The braces fill SramSize's members in declaration order: two zero byte sizes, then
            // the four word counts as given.
            return SramSize{0, 0, stsram, fsram, tsram, evsram};
          }),
          py::arg("stsram_32b_size"), py::arg("fsram_64b_size"), py::arg("tsram_51b_size"),
          py::arg("evsram_32b_size"));
  for (const auto& field : sram_fields) {
    // The member pointer is copied into each lambda so that it stays valid after the loop.
    const auto member = field.member;
    cls.def_property(
        field.name, [member](const SramSize& size) { return size.*member; },
        [member](SramSize& size, uint32_t value) {
          // For example, NP.SramSize_v1.input_bytes = 5 raises AttributeError, while
          // copy.copy(NP.SramSize_v1) returns a new object whose fields can be set.
          if (is_sram_constant(size)) {
            throw py::attribute_error("The SramSize constants of NP are read-only; change a copy instead.");
          }
          size.*member = value;
        },
        field.doc);
  }
  // Returning by value gives Python a new owned object whose address is not in sram_constants.
  cls.def("__copy__", [](const SramSize& size) { return size; });
  cls.def("__eq__", [](const SramSize& a, const SramSize& b) { return a == b; }, py::is_operator());

  // The reference policy means Python neither owns nor frees these static objects; const_cast is
  // needed only for py::cast, and writes are blocked by the setter check.
  for (size_t i = 0; i < std::size(sram_constants); ++i) {
    np_module.attr(sram_constant_names[i]) =
        py::cast(const_cast<SramSize*>(&sram_constants[i]), py::return_value_policy::reference);
  }
}

void def_mesh_members(py::class_<Mesh>& cls) {
  // hrc may be None and skip_dmas defaults to an empty list; np_sram_size keeps whatever the Mesh
  // constructor sets.
  cls.def(py::init([](IpVersion version, const hw::Ident& dma_event, const hw::Ident& dma_conf,
                      std::optional<np::Info> hrc, const InfoList& nps, const InfoList& skip_dmas) {
            return Mesh(version, dma_event, dma_conf, std::move(hrc), nps.items, skip_dmas.items);
          }),
          py::arg("version"), py::arg("dma_event"), py::arg("dma_conf"), py::arg("hrc").none(true),
          py::arg("nps"), py::arg("skip_dmas") = py::list());
  // A call passing np_sram_size resolves here because the first overload does not accept it; in
  // this overload the HRC argument's keyword is has_hrc.
  cls.def(py::init([](IpVersion version, const hw::Ident& dma_event, const hw::Ident& dma_conf,
                      std::optional<np::Info> hrc, const InfoList& nps, const InfoList& skip_dmas,
                      const SramSize& np_sram_size) {
            Mesh mesh(version, dma_event, dma_conf, std::move(hrc), nps.items, skip_dmas.items);
            // The SramSize is copied into the mesh, so passing a module constant yields a writable
            // copy inside the mesh.
            mesh.np_sram_size = np_sram_size;
            return mesh;
          }),
          py::arg("version"), py::arg("dma_event"), py::arg("dma_conf"), py::arg("has_hrc").none(true),
          py::arg("nps"), py::arg("skip_dmas") = py::list(), py::arg("np_sram_size"));
  cls.def_readwrite("dma_event", &Mesh::dma_event, "DMA event endpoint");
  cls.def_readwrite("dma_conf", &Mesh::dma_conf, "DMA configuration endpoint");
  // A copy: assigning None later must not leave a dangling Info behind.
  cls.def_property(
      "hrc", [](const Mesh& mesh) { return mesh.hrc; },
      [](Mesh& mesh, std::optional<np::Info> hrc) { mesh.hrc = std::move(hrc); }, "HRC if installed.");
  // The getter returns a new list, so mesh.nps.append(...) changes nothing; assign a whole list
  // instead.
  cls.def_property(
      "nps", [](const Mesh& mesh) { return mesh.nps; },
      [](Mesh& mesh, const InfoList& nps) {
        // The check runs against the mesh's own version before the assignment; if it throws, the
        // old nps remain.
        Mesh::check_addressable(mesh.version, nps.items);
        mesh.nps = nps.items;
      },
      "Neural processors");
  cls.def_property(
      "skip_dmas", [](const Mesh& mesh) { return mesh.skip_dmas; },
      [](Mesh& mesh, const InfoList& skip_dmas) {
        // As with nps, a rejected list leaves the old skip_dmas unchanged.
        Mesh::check_addressable_skip_dmas(mesh.version, skip_dmas.items);
        mesh.skip_dmas = skip_dmas.items;
      },
      "Skip DMAs");
  // The readwrite getter refers to the mesh's own field, so mesh.np_sram_size.input_bytes = x
  // changes this mesh and is not blocked by the constant check.
  cls.def_readwrite("np_sram_size", &Mesh::np_sram_size, "Size of shared SRAM available inside the mesh for NPs.");
  cls.def("__eq__", [](const Mesh& a, const Mesh& b) { return a == b; }, py::is_operator());
}

}  // namespace

void bind_mesh(py::module_& m) {
  // bind_np_components later looks NP up by attribute, so this call must come first.
  auto np_module = m.def_submodule("NP", "Neural Processor");
  bind_sram_size(np_module);
  // The class is registered now so its type exists; the deferred callback captures this class_ by
  // value and adds members to the same Python type.
  py::class_<Mesh> mesh(
      np_module, "Mesh",
      "\n    Represents the layout of a mesh of Neural Processors.\n\n"
      "    Contains configuration and event endpoints related to DMA (Direct Memory Access)\n"
      "    for managing data transfer across the mesh, HRC availability and sram memory sizes.\n    ");
  // The members name IpVersion and the NP components, registered later.
  define_later([mesh]() mutable { def_mesh_members(mesh); });
}

}  // namespace python
}  // namespace lumeq
