// Common base of the drivers that reach a board from the host through a raw
// transport: every transfer is recorded for the HW_DUMP file.
#pragma once

#include "drivers/hardware_driver.h"
#include "mapping/hw_version.h"

namespace lumeq {

class HostDriver : public HardwareDriver {
 public:
  // Transfers of 0 bytes do nothing; otherwise the raw transfer, then the
  // HW_DUMP hook (skipped when the transfer throws).
  void read(uint32_t address, void* buffer, size_t size) const override;
  void write(uint32_t address, const void* buffer, size_t size) override;

  // 0x20000100 / 0xFFF00 on a BC.A1.03.09 chip, else 0x24000000 / 0xC000000.
  uint32_t scratch_memory() const override;
  uint32_t scratch_size() const override;
  uint32_t top_level_reg() const override { return 0xFCC00000u; }
  uintptr_t lumeq_visible_memory() const override { return 0; }
  size_t lumeq_visible_memory_size() const override { return 0; }

  // The transport itself, not recorded.
  virtual void raw_read(uint32_t address, void* buffer, size_t size) const = 0;
  virtual void raw_write(uint32_t address, const void* buffer, size_t size) = 0;

 protected:
  // All zero until the concrete driver stores read_hw_version(*this) once its
  // link works.
  HwVersion hw_version_{};
};

}  // namespace lumeq
