/*
 * Reaches the J-Link probe through its library, loaded at run time. The constructor checks every
 * entry point, then opens, configures and connects the probe, reads the device record and halts
 * the core. It gives up through close_and_give_up at the first failure. Every later call looks its
 * entry point up again by name, and raw_read and raw_write forward to the probe's memory calls.
 */
#include "drivers/jlink_driver.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "device/hardware_device.h"
#include "device/soc_clock.h"

namespace lumeq {

namespace {

// Every call the driver makes; a library lacking one counts as absent.
constexpr const char* kEntryPoints[] = {
    "JLINKARM_Open", "JLINKARM_Close", "JLINKARM_ConfigJTAG", "JLINKARM_ExecCommand",
    "JLINKARM_TIF_Select", "JLINKARM_SetSpeed", "JLINKARM_Connect", "JLINKARM_JTAG_GetDeviceInfo",
    "JLINKARM_IsHalted", "JLINKARM_Halt", "JLINKARM_ReadMem", "JLINKARM_WriteMem",
};

// The probe library's device record starts with the device name; room is
// left for the fields after it, which this driver does not read.
struct DeviceInfo {
  const char* name;
  // Room for the record's other fields. It is zeroed along with the rest, so an unset name stays
  // null.
  uint32_t rest[32];
};

constexpr unsigned kSpeedKHz = 12000;

// The address is appended in hex without leading zeros: "Unable to read at address 0x" and 0x1000
// give "Unable to read at address 0x1000".
std::string address_text(const char* failure, uint32_t address) {
  std::ostringstream text;
  text << failure << std::hex << address;
  return text.str();
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Flushed so that the line reaches stdout before the exception that follows it in the
  // constructor.
  std::fflush(stdout);
}

}  // namespace

template <typename Function>
Function JlinkDriver::entry(const char* name) const {
  // The caller's Function type must match the library call's signature. The constructor has
  // already checked that each name in kEntryPoints resolves.
  return reinterpret_cast<Function>(lib_->sym(name));
}

void JlinkDriver::close_and_give_up() {
  // The probe is closed before throwing; the library itself is unloaded when lib_ is destroyed
  // during unwinding.
  entry<void (*)()>("JLINKARM_Close")();
  throw DriverNotAvailable();
}

JlinkDriver::JlinkDriver(const char* library) {
  // Checked before anything is loaded, so a disabled driver loads and prints nothing.
  if (std::getenv("JLINK_EN") == nullptr) throw DriverNotAvailable();
  try {
    lib_ = std::make_unique<DlHandle>(library);
  } catch (const DlHandleError&) {
    throw DriverNotAvailable();
  }
  for (const char* name : kEntryPoints) {
    if (lib_->sym(name) == nullptr) throw DriverNotAvailable();
  }
  // Any non-null return from the open call counts as failure.
  if (entry<const char* (*)()>("JLINKARM_Open")() != nullptr) close_and_give_up();
  std::printf("JLINK opened\n");
  std::fflush(stdout);
  entry<void (*)(int, int)>("JLINKARM_ConfigJTAG")(-1, -1);
  if (entry<int (*)(const char*, char*, int)>("JLINKARM_ExecCommand")("device=CORTEX-M4", nullptr, 0) != 0) {
    close_and_give_up();
  }
  entry<int (*)(int)>("JLINKARM_TIF_Select")(0);
  entry<void (*)(unsigned)>("JLINKARM_SetSpeed")(kSpeedKHz);
  const int connected = entry<int (*)()>("JLINKARM_Connect")();
  if (connected < 0) {
    say("Unable to connect to JLink: error #" + std::to_string(connected));
    close_and_give_up();
  }
  DeviceInfo info{};
  if (entry<int (*)(unsigned, DeviceInfo*)>("JLINKARM_JTAG_GetDeviceInfo")(0, &info) < 0) {
    say("Failed to retrieve device infos");
    close_and_give_up();
  }
  say(std::string("Succesfully connected to device '") + (info.name != nullptr ? info.name : "") + "'");
  // Halt is called only when the core is not already halted, and a non-zero result from it aborts
  // construction.
  if (entry<char (*)()>("JLINKARM_IsHalted")() == 0 && entry<char (*)()>("JLINKARM_Halt")() != 0) {
    say("Failed to halt M4 core");
    close_and_give_up();
  }
  // These soc calls are given this driver, so they run only after the core is connected and
  // halted.
  soc::wdog_disable(this);
  desc_ = "Jlink/Quill_v" + std::to_string(soc::version(*this));
  hw_version_ = read_hw_version(*this);
}

void JlinkDriver::raw_read(uint32_t address, void* buffer, size_t size) const {
  using ReadMem = int (*)(uint32_t, uint32_t, void*);
  // The probe counts in 32 bits; a larger transfer would be cut short.
  if (size > UINT32_MAX) throw std::runtime_error(address_text("Unable to read at address 0x", address));
  // Any non-negative result from the read call is accepted.
  if (entry<ReadMem>("JLINKARM_ReadMem")(address, static_cast<uint32_t>(size), buffer) < 0) {
    throw std::runtime_error(address_text("Unable to read at address 0x", address));
  }
}

void JlinkDriver::raw_write(uint32_t address, const void* buffer, size_t size) {
  using WriteMem = int (*)(uint32_t, uint32_t, const void*);
  if (size > UINT32_MAX) throw std::runtime_error(address_text("Unable to write at address 0x", address));
  const int written = entry<WriteMem>("JLINKARM_WriteMem")(address, static_cast<uint32_t>(size), buffer);
  // A write must report exactly `size` bytes.
  if (written < 0 || static_cast<size_t>(written) != size) {
    throw std::runtime_error(address_text("Unable to write at address 0x", address));
  }
}

}  // namespace lumeq
