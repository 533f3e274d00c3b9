/*
 * Builds the HostDriver for an XDMA board. The constructor opens the first card, maps the 2 MiB
 * register window from address 0 and names the driver from the IP register. Each raw transfer then
 * picks window or DMA mode by whether it ends inside that window.
 */
#include "drivers/fpga_driver.h"

#include <stdexcept>

#include "device/hardware_device.h"
#include "drivers/register_access.h"

namespace lumeq {

namespace {

constexpr uint32_t kWindowSize = 0x200000;
constexpr uint32_t kIpRegister = 0x1F0000;

struct IpName {
  uint32_t id;
  const char* name;
};

constexpr IpName kIpNames[] = {
    {0x42A, "Quill_v1"},
    {0x467, "Quill_v2"},
    {0x4C0, "Quill_v2"},
    {0x535, "KX400_v1"},
};

// An access that would run past the window goes to DMA as a whole.
int mode_of(uint32_t address, size_t size) {
  // Example: a 4-byte access at 0x1FFFFC ends at 0x200000 and uses the window; one at 0x1FFFFE
  // would end at 0x200002, so it goes to DMA.
  return uint64_t{address} + size <= kWindowSize ? FPGA_MODE_WINDOW : FPGA_MODE_DMA;
}

}  // namespace

std::string fpga_ip_name(uint32_t ip_register) {
  // Example: 0x53500000 >> 20 is 0x535, which gives KX400_v1; an id missing from the table is
  // printed in decimal, so 0x123 gives "291".
  const uint32_t id = ip_register >> 20;
  for (const IpName& entry : kIpNames) {
    if (entry.id == id) return entry.name;
  }
  return std::to_string(id);
}

FPGADriver::FPGADriver() : FPGADriver(XdmaFiles()) {}

FPGADriver::FPGADriver(const XdmaFiles& files) : board_(files) {
  if (board_.open_device(0) != FPGA_OK) throw DriverNotAvailable();
  if (board_.map_memory_registers(0, 0, kWindowSize) != FPGA_OK) throw DriverNotAvailable();
  desc_ = "fpga-" + fpga_ip_name(read_reg(*this, kIpRegister));
  // May derive the version from the description.
  hw_version_ = read_hw_version(*this);
}

FPGADriver::~FPGADriver() = default;

void FPGADriver::raw_read(uint32_t address, void* buffer, size_t size) const {
  if (board_.read_data(buffer, static_cast<unsigned>(size), address, mode_of(address, size)) != FPGA_OK) {
    throw std::runtime_error("An error occured while reading data from hardware");
  }
}

void FPGADriver::raw_write(uint32_t address, const void* buffer, size_t size) {
  // The board interface takes a mutable source; nothing writes through it.
  void* source = const_cast<void*>(buffer);
  if (board_.write_data(source, static_cast<unsigned>(size), address, mode_of(address, size)) != FPGA_OK) {
    throw std::runtime_error("An error occured while writing data to hardware");
  }
}

}  // namespace lumeq
