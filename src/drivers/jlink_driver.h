// A board reached through a J-Link debug probe on the SoC's JTAG port: the
// probe's library is loaded at run time, the Cortex-M4 core is halted and the
// watchdog switched off, then target memory is read and written through the
// probe. Off unless JLINK_EN is set.
#pragma once

#include <memory>
#include <string>

#include "drivers/dl_handle.h"
#include "drivers/host_driver.h"

namespace lumeq {

class JlinkDriver : public HostDriver {
 public:
  // DriverNotAvailable when JLINK_EN is unset (nothing loaded or printed),
  // when `library` does not load or lacks an entry point, or when the probe
  // cannot open, connect, identify or halt the core (messages on stdout).
  explicit JlinkDriver(const char* library = "libjlinkarm.so");
  // Unloads the library only: the probe connection stays and the core stays
  // halted.
  ~JlinkDriver() override = default;

  // "Jlink/Quill_v<SoC revision>".
  const char* desc() const override { return desc_.c_str(); }
  // std::runtime_error "Unable to read at address 0x<address>" (or write)
  // when the probe refuses; the driver stays usable.
  void raw_read(uint32_t address, void* buffer, size_t size) const override;
  void raw_write(uint32_t address, const void* buffer, size_t size) override;

 private:
  template <typename Function>
  Function entry(const char* name) const;
  [[noreturn]] void close_and_give_up();

  std::unique_ptr<DlHandle> lib_;
  std::string desc_;
};

}  // namespace lumeq
