// HwVersion: the four-byte hardware version of a device.
#include <cstdint>
#include <memory>
#include <string>

#include "mapping/hw_version.h"
#include "python/bindings.h"
#include "python/deferred_members.h"
#include "python/version_text.h"

namespace lumeq {
namespace python {
namespace {

// Pairs a Python attribute name with the version constant published under that name on the
// HwVersion class.
struct NamedVersion {
  const char* name;
  HwVersion version;
};

// Each row becomes a class attribute of the same name, for example HwVersion.Quill_v1. Adding a
// row is enough to publish another constant.
constexpr NamedVersion named_versions[] = {
    {"Quill_v1", Quill_v1},   {"Quill_v2", Quill_v2}, {"Tandem_v1", Tandem_v1},
    {"KX400_v1", KX400_v1},   {"Proto_v2", Proto_v2}, {"Wisp_FPGA", Wisp_FPGA},
};

void def_members(py::class_<HwVersion, std::shared_ptr<HwVersion>>& cls) {
  // The factory returns a shared_ptr because the class holder is std::shared_ptr<HwVersion>. An
  // argument outside 0..255 fails uint8_t conversion, so the call raises before the factory runs.
  cls.def(py::init([](uint8_t vendor_id, uint8_t product_id, uint8_t major_rev, uint8_t minor_rev) {
    return std::make_shared<HwVersion>(HwVersion{vendor_id, product_id, major_rev, minor_rev});
  }));
  cls.def_property_readonly("vendor_id", [](const HwVersion& v) { return v.vendor_id; },
                            "The hardware vendor identifier");
  cls.def_property_readonly("product_id", [](const HwVersion& v) { return v.product_id; },
                            "The hardware product identifier");
  cls.def_property_readonly("major_rev", [](const HwVersion& v) { return v.major_rev; },
                            "The hardware major revision");
  cls.def_property_readonly("minor_rev", [](const HwVersion& v) { return v.minor_rev; },
                            "The hardware minor revision");
  // get_ip_version returns an IpVersion, and that Python type must exist before this property is
  // defined.
  cls.def_property_readonly("ip_version", &HwVersion::get_ip_version, "The IP version.");
  // __str__ and __repr__ share version_text, so print() and the interpreter echo show the same
  // text.
  cls.def("__str__", &version_text);
  cls.def("__repr__", &version_text);
  // Not an operator: comparing with another type raises TypeError.
  cls.def("__eq__", [](const HwVersion& a, const HwVersion& b) { return a == b; });
  // Each attribute holds its own shared_ptr copy of the table entry.
  for (const auto& named : named_versions) {
    cls.attr(named.name) = std::make_shared<HwVersion>(named.version);
  }
}

}  // namespace

// The class type is created now so other bindings can name HwVersion, but its members wait for
// define_later. The lambda is mutable because def_members takes a non-const reference to the
// captured cls.
void bind_hw_version(py::module_& m) {
  py::class_<HwVersion, std::shared_ptr<HwVersion>> cls(m, "HwVersion");
  // ip_version is an IpVersion, registered later.
  define_later([cls]() mutable { def_members(cls); });
}

}  // namespace python
}  // namespace lumeq
