// SPI through an FTDI adapter in MPSSE mode, over the adapter vendor's MPSSE
// library loaded at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/dl_handle.h"
#include "drivers/spi_transport.h"

namespace lumeq {

class FTDISPIDriver : public AbstractSpiDriver {
 public:
  // Loads `library`, opens the adapter's second channel (index 1) at 10 MHz
  // with latency timer 1. DlHandleError when the library does not load or
  // lacks an entry point; DriverNotAvailable for an adapter with fewer than
  // two channels; std::runtime_error "Error while calling <function>:
  // <status>" for a failing call (whatever was acquired is released).
  explicit FTDISPIDriver(const char* library = "libmpsse.so");
  ~FTDISPIDriver() override;
  FTDISPIDriver(const FTDISPIDriver&) = delete;
  FTDISPIDriver& operator=(const FTDISPIDriver&) = delete;

  // std::runtime_error on a failing status or a short transfer.
  void read(uint8_t* data, size_t size) override;
  void write(const uint8_t* data, size_t size) override;
  // Lines 0 to 4, active low, SPI mode 0; std::invalid_argument "FTDISPIDriver
  // supports up to 5 slaves." above that. The line is changed only when it
  // differs from the last one selected.
  void chip_select(unsigned int line, bool active) override;

 private:
  using Status = uint32_t;
  using Transfer = Status (*)(void* channel, uint8_t* buffer, uint32_t size, uint32_t* moved, uint32_t options);
  using ChangeCs = Status (*)(void* channel, uint32_t options);
  using ToggleCs = Status (*)(void* channel, bool active);

  void open_channel();
  void release();
  template <typename Function>
  Function entry(const char* name) const;

  DlHandle lib_;
  void* channel_ = nullptr;
  bool channel_open_ = false;
  Transfer spi_write_ = nullptr;
  Transfer spi_read_ = nullptr;
  ChangeCs spi_change_cs_ = nullptr;
  ToggleCs spi_toggle_cs_ = nullptr;
  uint32_t cs_line_ = 0;
  bool cs_line_set_ = false;
};

}  // namespace lumeq
