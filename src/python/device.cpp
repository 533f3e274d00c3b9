// Device: what a model is mapped on, from Python. Device(version, mesh)
// makes a VirtualDevice; the boards of the device list come from devices().
#include <memory>

#include "device/device.h"
#include "python/bindings.h"
#include "python/deferred_members.h"
#include "python/virtual_device.h"

namespace lumeq {
namespace python {

namespace {

using DeviceClass = py::class_<Device, std::shared_ptr<Device>>;

void def_members(DeviceClass& cls) {
  cls.def(py::init([](const HwVersion& version, const Mesh& mesh) -> std::shared_ptr<Device> {
    return std::make_shared<VirtualDevice>(version, mesh);
  }));
  cls.def_property_readonly(
      "desc",
      [](const Device& device) -> py::object {
        const char* desc = device.desc();
        return desc ? py::object(py::str(desc)) : py::object(py::none());
      },
      "Returns the Device description\n\n:return: a string describing the Device");
  cls.def_property_readonly("version", &Device::version, "The device hardware version.");
  cls.def_property_readonly("ip_version", &Device::get_ip_version, "The device IP version.");
  // The device's own mesh; the view keeps the device alive.
  cls.def_property_readonly("mesh", &Device::mesh, py::return_value_policy::reference_internal,
                            "The device Mesh layout");
}

}  // namespace

void bind_device(py::module_& m) {
  DeviceClass cls(m, "Device");
  // The members name HwVersion, Mesh and IpVersion, registered later.
  define_later([cls]() mutable { def_members(cls); });
}

}  // namespace python
}  // namespace lumeq
