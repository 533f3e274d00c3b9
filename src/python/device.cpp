// Device: what a model is mapped on, from Python. Device(version, mesh)
// makes a VirtualDevice; the boards of the device list come from devices().
#include <pybind11/stl.h>

#include <memory>
#include <vector>

#include "device/device.h"
#include "python/bindings.h"
#include "python/virtual_device.h"

namespace lumeq {
namespace python {

void bind_device(py::module_& m) {
  py::class_<Device, std::shared_ptr<Device>> cls(m, "Device");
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

void bind_hardware_device(py::module_& m) {
  // The boards of the library's device list. The library has no board
  // driver yet, so the list is empty; each board will be wrapped here once,
  // on the first call, and handed out again by every later call.
  m.def(
      "devices", [] { return std::vector<std::shared_ptr<Device>>(); },
      "Returns the full list of available hardware devices\n\n:return: list of Device");
}

}  // namespace python
}  // namespace lumeq
