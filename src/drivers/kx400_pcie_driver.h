// A Kx400 chip over PCIe: its 1 MiB register window and, when possible, a
// window onto the board's external memory are mapped into the process; every
// other address is a positioned read or write on the device file.
#pragma once

#include <functional>
#include <string>

#include "drivers/host_driver.h"

namespace lumeq {

// The SPI flash of a Kx400 board.
class SpiFlashController {
 public:
  virtual ~SpiFlashController() = default;
  // Not implemented yet: always throws std::runtime_error.
  int get_id() const;
};

namespace kx400 {
// Programs the SPI flash controller through `driver`'s read and write.
void init_spi_flash(HardwareDriver* driver);
}  // namespace kx400

class Kx400PcieDriver : public HostDriver, public FlashAccessDriver {
 public:
  // Maps `size` bytes of the device file at `offset`, shared and writable;
  // null when the mapping fails. Windows are unmapped with munmap.
  using WindowMapper = std::function<uint8_t*(int fd, uint32_t offset, uint32_t size)>;
  static uint8_t* map_window(int fd, uint32_t offset, uint32_t size);

  // Opens prefix + index ("/dev/kx400_<index>"); DriverNotAvailable when
  // NO_PCI is set ("PCIe driver disabled"), the file does not open, is locked
  // by another process or its register window cannot be mapped. NO_EXTMEM
  // leaves the external memory unmapped; otherwise the largest of 32, 16, 8,
  // 4 and 2 MiB that maps is the scratch window.
  explicit Kx400PcieDriver(int index, const std::string& prefix = "/dev/kx400_",
                           WindowMapper map = map_window);
  ~Kx400PcieDriver() override;
  Kx400PcieDriver(const Kx400PcieDriver&) = delete;
  Kx400PcieDriver& operator=(const Kx400PcieDriver&) = delete;

  // "PCIe/KX400/[<MiB>MB/]<index>".
  const char* desc() const override { return desc_.c_str(); }
  // The external-memory window when mapped, else on-chip memory.
  uint32_t scratch_memory() const override;
  uint32_t scratch_size() const override { return external_memory_size_; }
  void raw_read(uint32_t address, void* buffer, size_t size) const override;
  void raw_write(uint32_t address, const void* buffer, size_t size) override;

  std::shared_ptr<SpiFlashController> get_spi_flash_controller() override { return spi_flash_; }

 private:
  void release();
  void map_external_memory(const WindowMapper& map);
  // The mapped bytes of [address, address + size), or null outside both windows.
  uint8_t* window_bytes(uint32_t address, size_t size) const;

  std::string desc_;
  int fd_ = -1;
  uint8_t* registers_ = nullptr;
  uint8_t* external_memory_ = nullptr;
  uint32_t external_memory_size_ = 0xFFF00;
  std::shared_ptr<SpiFlashController> spi_flash_;
};

}  // namespace lumeq
