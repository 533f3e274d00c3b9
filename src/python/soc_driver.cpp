// SocDriver, PowerEvent, PowerMeter and the soc submodule: the SoC clock and
// the power measurements of a board.
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "device/power_meter.h"
#include "device/soc_clock.h"
#include "drivers/hardware_driver.h"
#include "python/bindings.h"
#include "python/deferred_members.h"
#include "python/py_hardware_device.h"

namespace lumeq {
namespace python {

// dynamic_cast yields null both when the driver is not a SocDriver and when driver() returns null.
SocDriver* soc_driver_of(const HardwareDevice& device) {
  return dynamic_cast<SocDriver*>(device.driver());
}

void take_power_events(const HardwareDevice& device, std::vector<PowerMeter::PowerEvent>* events) {
  SocDriver* soc = soc_driver_of(device);
  if (soc == nullptr) {
    return;
  }
  // power_meter() is null when measurement is off, which is also what power_measurement_enabled
  // reports. In that case the events are left unchanged.
  if (const std::shared_ptr<PowerMeter> meter = soc->power_meter()) {
    *events = meter->events();
  }
}

// The copy policy gives each Python PowerEvent its own data, independent of the vector it came
// from.
py::list power_event_list(const std::vector<PowerMeter::PowerEvent>& events) {
  py::list list;
  for (const auto& event : events) {
    list.append(py::cast(event, py::return_value_policy::copy));
  }
  return list;
}

// The nodelete holder means a Python SocDriver object never destroys the driver when it is
// collected.
void bind_soc_driver(py::module_& m) {
  // The driver list owns the drivers until exit: Python only refers to them.
  py::class_<SocDriver, std::unique_ptr<SocDriver, py::nodelete>> cls(m, "SocDriver");
  // The members name ClockMode and PowerMeter, registered later.
  define_later([cls]() mutable {
    cls
        // Only members of ClockMode: pybind11 refuses other values with
        // TypeError. None loads as no member and is a RuntimeError, raised
        // here: pybind11 3 would turn its own reference cast error into a
        // failed overload match, a TypeError.
        .def_property(
            "clock_mode", &SocDriver::get_clock_mode,
            [](SocDriver& soc, const soc::ClockMode* mode) {
              // Raising here keeps a None assignment a RuntimeError with this message. Without
              // this check, it would surface as some other error.
              if (mode == nullptr) {
                throw std::runtime_error("clock_mode cannot be None: it takes a member of soc.ClockMode");
              }
              soc.set_clock_mode(*mode);
            },
            "Clock mode of the Quill.")
        .def_property(
            "power_measurement_enabled", [](SocDriver& soc) { return soc.power_meter() != nullptr; },
            &SocDriver::toggle_power_measurement,
            "Power measurement is off by default. Toggle it on to get power information in the statistics or when "
            "calling PowerMeter.events().")
        .def_property_readonly("power_meter", &SocDriver::power_meter, "Power meter associated to the SoC.");
  });
}

void bind_power(py::module_& m) {
  using Event = PowerMeter::PowerEvent;
  py::class_<Event>(m, "PowerEvent", R"(
    A timestamped power measurement.

    Each PowerEvent contains:
    - a voltage value in µV (microvolt),
    - a current value in mA (milliampere),
    - the corresponding power value in mW (milliwatt).
          )")
      .def_property_readonly("ts", [](const Event& e) { return e.ts; }, "Timestamp of the event")
      .def_property_readonly("voltage", [](const Event& e) { return e.voltage; }, "Voltage value in µV")
      .def_property_readonly("current", [](const Event& e) { return e.current; }, "Current value in mA")
      .def_property_readonly(
          "power",
          [](const Event& e) { return static_cast<uint64_t>(e.voltage) * e.current / 1000000u; },
          "Power value in mW");

  // The shared_ptr holder keeps a meter alive for as long as a Python object refers to it.
  py::class_<PowerMeter, std::shared_ptr<PowerMeter>>(m, "PowerMeter", R"(
    Gives access to power measurements.

    When power measurements are enabled for a specific device, this object
    stores them as a list of ``PowerEvent`` objects.
    The events list cannot exceed a predefined size: when it is full, older
    events are replaced by newer events.
          )")
      .def("events", [](PowerMeter& meter) { return power_event_list(meter.events()); },
           "Retrieve all pending events")
      .def_property_readonly(
          "floor",
          [](PowerMeter& meter) -> py::object {
            // floor is read only when the meter holds events. Otherwise the property returns None.
            return meter.has_events() ? py::object(py::float_(meter.floor())) : py::object(py::none());
          },
          "Get the floor power");
}

// export_values also places Performance, Economy and LowPower directly on the soc submodule, next
// to ClockMode.
void bind_soc_module(py::module_& m) {
  py::module_ soc = m.def_submodule("soc", "Lumeq Quill specific functions");
  py::enum_<soc::ClockMode>(soc, "ClockMode", "Clock mode configuration")
      .value("Performance", soc::ClockMode::Performance)
      .value("Economy", soc::ClockMode::Economy)
      .value("LowPower", soc::ClockMode::LowPower)
      .export_values();
}

}  // namespace python
}  // namespace lumeq
