/*
 * Gives a Kx200 chip two locked handles on its device file: driver_ serves every raw read and
 * write, and power_driver_ is lent to the power thread. LowLevelPcieDriver turns each access into
 * one pread or pwrite at offset = address and rejects short transfers. The destructor stops the
 * power thread before either handle closes.
 */
#include "drivers/kx200_pcie_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "device/hardware_device.h"
#include "drivers/file_lock.h"
#include "drivers/transfer_error.h"
#include "model/helpers.h"

namespace lumeq {

namespace {

void check_transfer(ssize_t result, const char* failure, uint32_t address, size_t size) {
  if (result < 0) throw_errno_message(failure, address, size);
  // A short transfer throws, e.g. "unexpected transfer len: 2  expected: 4".
  if (static_cast<size_t>(result) != size) {
    throw std::runtime_error("unexpected transfer len: " + std::to_string(result) +
                             "  expected: " + std::to_string(size));
  }
}

}  // namespace

LowLevelPcieDriver::LowLevelPcieDriver(int fd) : fd_(fd) {
  if (lock_exclusively(fd_) != 0) {
    printf("ERROR (file lock): %d\n", errno);
    fflush(stdout);
    ::close(fd_);
    throw DriverNotAvailable();
  }
}

LowLevelPcieDriver::~LowLevelPcieDriver() {
  ::close(fd_);
}

void LowLevelPcieDriver::read(uint32_t address, void* buffer, size_t size) const {
  check_transfer(pread(fd_, buffer, size, static_cast<off_t>(address)), "Error reading at 0x", address,
                 size);
}

void LowLevelPcieDriver::write(uint32_t address, const void* buffer, size_t size) {
  check_transfer(pwrite(fd_, buffer, size, static_cast<off_t>(address)), "Error writing  at 0x",
                 address, size);
}

std::unique_ptr<LowLevelPcieDriver> create_low_level_driver(int index, const PcieFiles& files) {
  for (const std::string& prefix : files.prefixes) {
    const int fd = ::open((prefix + std::to_string(index)).c_str(), O_RDWR | O_NONBLOCK);
    // The first prefix that opens is used. If its lock fails, the exception leaves the loop and
    // later prefixes are not tried.
    if (fd >= 0) return std::make_unique<LowLevelPcieDriver>(fd);
  }
  throw DriverNotAvailable();
}

Kx200PcieDriver::Kx200PcieDriver(int index, const PcieFiles& files) {
  if (std::getenv("NO_PCI") != nullptr) {
    puts("PCIe driver disabled");
    fflush(stdout);
    throw DriverNotAvailable();
  }
  driver_ = create_low_level_driver(index, files);
  // The record lock belongs to the process, so the second handle locks too.
  if (files.open_power_link) {
    power_driver_ = files.open_power_link(index);
  } else {
    power_driver_ = create_low_level_driver(index, files);
  }
  // soc::version reads through this driver, so driver_ must be open first.
  desc_ = "PCIe/Quill_v" + std::to_string(soc::version(*this)) + "/" + std::to_string(index);
  // May derive the version from the description.
  hw_version_ = read_hw_version(*this);
}

Kx200PcieDriver::~Kx200PcieDriver() {
  // The power thread samples through power_driver_, so it is stopped before that handle is
  // released.
  power_.stop();
  power_driver_.reset();
  driver_.reset();
}

void Kx200PcieDriver::raw_read(uint32_t address, void* buffer, size_t size) const {
  driver_->read(address, buffer, size);
}

void Kx200PcieDriver::raw_write(uint32_t address, const void* buffer, size_t size) {
  driver_->write(address, buffer, size);
}

soc::ClockMode Kx200PcieDriver::get_clock_mode() {
  return soc::get_clock_mode(this);
}

void Kx200PcieDriver::set_clock_mode(const soc::ClockMode& mode) {
  soc::set_clock_mode(this, mode);
  // The power measurement is told of the change only after the new mode is set.
  power_.clock_changed();
}

void Kx200PcieDriver::toggle_power_measurement(bool on) {
  power_.toggle(on, power_driver_.get());
}

}  // namespace lumeq
