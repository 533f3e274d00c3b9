/*
 * Drives a USB-attached board through binary commands sent over its serial port. The constructor
 * opens the port with bincmd_init and runs bincmd_bin on it. It then reads the SoC revision and
 * the hardware version through this driver itself, so a board that fails those first transfers
 * throws from the constructor. Reads and writes go through chunked, which splits a request into
 * pieces of at most kChunkBytes and turns a negative or short result into std::runtime_error. The
 * power measurement object is told of clock changes and is stopped before the port is released.
 */
#include "drivers/usb_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "device/hardware_device.h"
#include "drivers/bincmd.h"
#include "model/helpers.h"

namespace lumeq {

namespace {

constexpr size_t kChunkBytes = 1024;
template <typename Transfer>
void chunked(const char* failure, uint32_t address, size_t size, Transfer&& transfer) {
  for (size_t offset = 0; offset < size; offset += kChunkBytes) {
    // Every chunk is kChunkBytes except the last: 2500 bytes go as 1024, 1024 and 452, at address,
    // address + 1024 and address + 2048.
    const auto length = static_cast<uint32_t>(std::min(kChunkBytes, size - offset));
    const int64_t result = transfer(static_cast<uint32_t>(address + offset), offset, length);
    if (result < 0) {
      // errno only when a call on the port failed: after a time-out it is
      // whatever an unrelated call left behind.
      const int error = SerialPortLinux::last_error();
      std::ostringstream text;
      text << failure << std::hex << address << std::dec << " len: " << size;
      if (error != 0) text << " errno(" << error << "): " << std::strerror(error);
      throw std::runtime_error(text.str());
    }
    // A chunk that moves fewer bytes than asked is an error too, and the remaining chunks are not
    // tried.
    if (result != length) {
      throw std::runtime_error("unexpected transfer len: " + std::to_string(result) +
                               "  expected: " + std::to_string(length));
    }
  }
}

}  // namespace

UsbDriver::UsbDriver() : UsbDriver(UsbPaths()) {}

UsbDriver::UsbDriver(const UsbPaths& paths) {
  // Any value of NO_USB, even an empty one, disables the driver.
  if (std::getenv("NO_USB") != nullptr) {
    puts("USB driver disabled");
    throw DriverNotAvailable();
  }
  serial_ = bincmd_init(paths);
  // A missing or unopenable board gives DriverNotAvailable rather than a transfer error.
  if (!serial_) throw DriverNotAvailable();
  bincmd_bin(*serial_);
  desc_ = "USB/Quill_v" + std::to_string(soc::version(*this));
  // May derive the version from the description.
  hw_version_ = read_hw_version(*this);
}

UsbDriver::~UsbDriver() {
  // The power measurement is stopped before the port is released, since toggle_power_measurement
  // handed it this driver.
  power_.stop();
  serial_.reset();
}

int64_t UsbDriver::do_read(uint32_t address, uint8_t* buffer, uint32_t size) const {
  return bincmd_read(*serial_, address, buffer, size);
}

int64_t UsbDriver::do_write(uint32_t address, const uint8_t* buffer, uint32_t size) {
  return bincmd_write(*serial_, address, buffer, size);
}

void UsbDriver::raw_read(uint32_t address, void* buffer, size_t size) const {
  auto* bytes = static_cast<uint8_t*>(buffer);
  // Each chunk lands at its own offset in the caller's buffer; the message names the start address
  // of the whole request, not that of the failing chunk.
  chunked("Error reading at 0x", address, size, [&](uint32_t at, size_t offset, uint32_t length) {
    return do_read(at, bytes + offset, length);
  });
}

void UsbDriver::raw_write(uint32_t address, const void* buffer, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  chunked("Error writing  at 0x", address, size, [&](uint32_t at, size_t offset, uint32_t length) {
    return do_write(at, bytes + offset, length);
  });
}

soc::ClockMode UsbDriver::get_clock_mode() {
  return soc::get_clock_mode(this);
}

void UsbDriver::set_clock_mode(const soc::ClockMode& mode) {
  soc::set_clock_mode(this, mode);
  // The meter is told only after the new mode is set, so its window of dropped events starts from
  // the change.
  power_.clock_changed();
}

void UsbDriver::toggle_power_measurement(bool on) {
  power_.toggle(on, this);
}

}  // namespace lumeq
