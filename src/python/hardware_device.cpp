// HardwareDevice and devices(): the boards of the library's device list,
// each wrapped once on the first devices() call and handed out again by
// every later call, so that what Python keeps per board carries over.
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "device/host_device.h"
#include "model/child_safe.h"
#include "python/bindings.h"
#include "python/py_hardware_device.h"

namespace lumeq {
namespace python {

namespace {

using Devices = std::vector<std::shared_ptr<PyHardwareDevice>>;

// Wraps each device of the library's list in its own PyHardwareDevice, in the list's order; an
// empty list gives an empty one.
Devices wrap(const std::vector<std::shared_ptr<Device>>& devices) {
  Devices wrapped;
  for (const auto& device : devices) {
    wrapped.push_back(std::make_shared<PyHardwareDevice>(device));
  }
  return wrapped;
}

// Built once; when get_devices() throws nothing is kept and the next call
// tries again. The library's list is made first so that this one is
// destroyed before it (and before the drivers its devices talk through) at
// exit.
ChildSafeOnce<Devices> wrapped_devices;

// get_devices() is called on every call, before wrapped_devices is asked, but the lambda runs only
// while nothing is kept yet, so later calls return the very wrappers the first successful call
// built.
const Devices& module_devices() {
  const auto& devices = get_devices();
  return wrapped_devices.get([&devices] { return wrap(devices); });
}

// Copies `size` bytes into a new Python bytes object; the cast only reads the unsigned bytes as
// chars.
py::bytes bytes_of(const uint8_t* data, size_t size) {
  return py::bytes(reinterpret_cast<const char*>(data), size);
}

// Loads `bytes` through `load` from a copy the wrapper keeps: the board keeps
// only a pointer to them.
template <typename Load>
void load_program(PyHardwareDevice& self, const py::bytes& bytes, Load load) {
  // The board is unprogrammed before the kept copy is overwritten, so it is never left holding a
  // pointer into bytes being replaced.
  HardwareDevice& device = *self.hardware();
  device.unprogram();
  const std::string_view view(bytes);
  self.program_bytes().assign(view.begin(), view.end());
  const std::vector<uint8_t>& program = self.program_bytes();
  // An empty program is passed as a null pointer with size 0 rather than the data() of an empty
  // vector.
  load(device, program.empty() ? nullptr : program.data(), program.size());
  // Read after the load, so program_clk reflects the configuration just done.
  self.metrics().set("program_clk", device.read_config_clock_counter());
}

// Sized in 32-bit words from learn_mem_size(); a size of 0 gives None instead of empty bytes, and
// otherwise the words go out as bytes in host order, 256 words making 1024 bytes.
py::object learn_mem(PyHardwareDevice& self) {
  HardwareDevice& device = *self.hardware();
  std::vector<uint32_t> words(device.learn_mem_size());
  device.learn_mem(words.data());
  if (words.empty()) {
    return py::none();
  }
  return bytes_of(reinterpret_cast<const uint8_t*>(words.data()), words.size() * sizeof(uint32_t));
}

void set_learn_mem(PyHardwareDevice& self, const py::bytes& bytes) {
  HardwareDevice& device = *self.hardware();
  const std::string_view view(bytes);
  // The byte count is compared in whole words: a device with 256 learning words takes 1024 bytes.
  if (view.size() / sizeof(uint32_t) != device.learn_mem_size()) {
    throw std::runtime_error("Unexpected input buffer size.");
  }
  // A null program pointer means no program is loaded, and the update is refused before anything
  // reaches the board.
  if (device.program().first == nullptr) {
    throw std::runtime_error("Learn memory update requires a programmed device");
  }
  // Copied into words: the bytes object's storage need not be aligned.
  std::vector<uint32_t> words(device.learn_mem_size());
  std::memcpy(words.data(), view.data(), words.size() * sizeof(uint32_t));
  device.update_learn_mem(words.data());
}

}  // namespace

void bind_hardware_device(py::module_& m) {
  using Class = py::class_<PyHardwareDevice, Device, std::shared_ptr<PyHardwareDevice>>;
  Class cls(m, "HardwareDevice");
  cls.def_property(
      "learn_enabled", [](PyHardwareDevice& self) { return self.hardware()->learn_enabled(); },
      [](PyHardwareDevice& self, bool enable) {
        // The board is toggled only when the requested state differs from the current one, so
        // setting the same value twice sends nothing.
        if (enable != self.hardware()->learn_enabled()) {
          self.hardware()->toggle_learn(enable);
        }
      },
      "Property that enables/disables learning on current program (if\npossible).");
  cls.def_property(
      "program",
      [](PyHardwareDevice& self) -> py::object {
        const auto& program = self.hardware()->program();
        // Returns a copy of the loaded program's bytes, or None when no program is loaded.
        return program.first ? py::object(bytes_of(program.first, program.second)) : py::object(py::none());
      },
      [](PyHardwareDevice& self, const py::bytes& bytes) {
        load_program(self, bytes, [](HardwareDevice& device, const uint8_t* data, size_t size) {
          device.program(data, size);
        });
      },
      "Property that retrieves current program or programs a device using a\nserialized program bytes object.");
  cls.def(
      "program_external",
      [](PyHardwareDevice& self, const py::bytes& bytes, uint32_t address) {
        // The address is captured by value and passed along with the program info to
        // program_external_data.
        load_program(self, bytes, [address](HardwareDevice& device, const uint8_t* data, size_t size) {
          device.program_external_data(data, size, address);
        });
      },
      "Program a device using a serialized program info bytes object,\nand the address, as it is seen from lumeq "
      "on the device,\nof corresponding program data that must have been written beforehand.");
  cls.def(
      "unprogram",
      [](PyHardwareDevice& self) {
        self.hardware()->unprogram();
        // The kept copy is cleared only after the board has dropped the program that pointed into
        // it.
        self.program_bytes().clear();
      },
      "Clear current program from hardware device, restoring its initial\nstate");
  bind_hardware_device_inference(cls);
  cls.def_property_readonly(
      "memory", [](PyHardwareDevice& self) { return self.hardware()->memory(); },
      "The device memory usage and top usage (in bytes)");
  cls.def(
      "reset_top_memory", [](PyHardwareDevice& self) { self.hardware()->reset_top_memory(); },
      "Reset the device memory informations");
  cls.def_property_readonly(
      "soc", [](PyHardwareDevice& self) { return soc_driver_of(*self.hardware()); },
      py::return_value_policy::reference, "The SocDriver interface used by the device, or None if the device\nis not a SoC");
  cls.def_property_readonly(
      "metrics",
      [](const std::shared_ptr<PyHardwareDevice>& self) {
        // Aliasing constructor: the returned pointer addresses the metrics but shares ownership of
        // the device wrapper, so a metrics object kept in Python keeps its device alive.
        return std::shared_ptr<PyMetrics>(self, &self->metrics());
      },
      "The metrics from this device");
  cls.def_property_readonly(
      "inference_power_events", [](PyHardwareDevice& self) { return power_event_list(self.power_events()); },
      "Copy of power events logged after inference");
  cls.def_property("learn_mem", &learn_mem, &set_learn_mem,
                   "Property that retrieves learning layer's memory or updates a device\nusing a serialized learning "
                   "layer memory buffer.");
  // Compares object addresses; because devices() hands out the same wrappers on every call, the
  // same board from two calls compares equal.
  cls.def("__eq__", [](const PyHardwareDevice& self, const Device& other) { return &self == &other; });

  m.def(
      "devices", [] { return module_devices(); },
      "Returns the full list of available hardware devices\n\n:return: list of Device");
}

}  // namespace python
}  // namespace lumeq
