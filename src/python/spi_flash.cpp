// SpiFlashController and the boardKx400 submodule: the SPI flash of a board
// built on the second chip, for testing, debugging and validation.
#include <cstdint>
#include <memory>

#include "device/hardware_device.h"
#include "drivers/hardware_driver.h"
#include "drivers/kx400_pcie_driver.h"
#include "python/bindings.h"
#include "python/py_hardware_device.h"

namespace lumeq {
namespace python {

void bind_spi_flash(py::module_& m) {
  // Shared with the board's driver, which keeps its own share until exit.
  py::class_<SpiFlashController, std::shared_ptr<SpiFlashController>>(m, "SpiFlashController")
      .def("get_id", [](const SpiFlashController& flash) { return static_cast<uint16_t>(flash.get_id()); });

  py::module_ board = m.def_submodule(
      "boardKx400", "Spi flash controller for the kx400meant for testing, debugging and validation only.");
  board.def("get_flash", [](PyHardwareDevice& device) -> std::shared_ptr<SpiFlashController> {
    HardwareDevice* hardware = device.hardware();
    HardwareDriver* driver = hardware != nullptr ? hardware->driver() : nullptr;
    auto* flash = dynamic_cast<FlashAccessDriver*>(driver);
    if (flash == nullptr) throw py::value_error("The device does not contain an KX400 flash");
    return flash->get_spi_flash_controller();
  });
}

}  // namespace python
}  // namespace lumeq
