// A host driver for an FPGA prototyping board: addresses below 2 MiB go
// through the mapped register window, higher ones through DMA.
#pragma once

#include <string>

#include "drivers/fpga_board.h"
#include "drivers/host_driver.h"

namespace lumeq {

class FPGADriver : public HostDriver {
 public:
  // Opens card 0; DriverNotAvailable when the board cannot be opened or its
  // register window cannot be mapped.
  FPGADriver();
  // The same, with the XDMA device files found under `files`.
  explicit FPGADriver(const XdmaFiles& files);
  ~FPGADriver() override;

  // "fpga-" followed by the IP name.
  const char* desc() const override { return desc_.c_str(); }
  uint32_t top_level_reg() const override { return 0; }
  void raw_read(uint32_t address, void* buffer, size_t size) const override;
  void raw_write(uint32_t address, const void* buffer, size_t size) override;

 private:
  std::string desc_;
  XilinxFPGA board_;
};

// The IP name of bits 31..20 of the board's IP register.
std::string fpga_ip_name(uint32_t ip_register);

}  // namespace lumeq
