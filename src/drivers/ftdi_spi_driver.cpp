#include "drivers/ftdi_spi_driver.h"

#include <stdexcept>
#include <string>

#include "drivers/hardware_driver.h"

namespace lumeq {

namespace {

// The channel settings the MPSSE library takes at initialisation. Only the
// clock and the latency timer matter here: chip_select sets the mode, the
// line and its polarity before the first transfer.
struct ChannelConfig {
  uint32_t clock_rate;
  uint8_t latency_timer;
  uint32_t options;
  uint32_t pins;
  uint16_t reserved;
};

constexpr uint32_t kChannelIndex = 1;  // the adapter's second channel
constexpr uint32_t kClockHz = 10000000;
constexpr uint8_t kLatencyTimer = 1;
constexpr unsigned kMaxLine = 4;
constexpr uint32_t kActiveLowSelect = 0x20;  // SPI mode 0 in bits 1..0

constexpr const char* kEntryPoints[] = {
    "Init_libMPSSE", "Cleanup_libMPSSE", "SPI_GetNumChannels", "SPI_OpenChannel",
    "SPI_InitChannel", "SPI_CloseChannel", "SPI_Read", "SPI_Write", "SPI_ChangeCS", "SPI_ToggleCS",
};

void check_status(const char* function, uint32_t status) {
  if (status != 0) {
    throw std::runtime_error(std::string("Error while calling ") + function + ": " + std::to_string(status));
  }
}

void check_moved(const char* verb, size_t size, uint32_t moved) {
  if (moved != size) {
    throw std::runtime_error(std::string("Requested to ") + verb + " " + std::to_string(size) +
                             " bytes but received " + std::to_string(moved));
  }
}

}  // namespace

template <typename Function>
Function FTDISPIDriver::entry(const char* name) const {
  return reinterpret_cast<Function>(lib_.sym(name));
}

FTDISPIDriver::FTDISPIDriver(const char* library) : lib_(library) {
  // The library must offer every call this driver makes, before any of them
  // acquires something.
  for (const char* name : kEntryPoints) {
    if (lib_.sym(name) == nullptr) throw DlHandleError();
  }
  entry<void (*)()>("Init_libMPSSE")();
  try {
    open_channel();
  } catch (...) {
    release();
    throw;
  }
}

void FTDISPIDriver::open_channel() {
  uint32_t channels = 0;
  check_status("SPI_GetNumChannels", entry<Status (*)(uint32_t*)>("SPI_GetNumChannels")(&channels));
  if (channels < 2) throw DriverNotAvailable();
  check_status("SPI_OpenChannel",
               entry<Status (*)(uint32_t, void**)>("SPI_OpenChannel")(kChannelIndex, &channel_));
  channel_open_ = true;
  ChannelConfig config{kClockHz, kLatencyTimer, 0, 0, 0};
  check_status("SPI_InitChannel", entry<Status (*)(void*, ChannelConfig*)>("SPI_InitChannel")(channel_, &config));
  spi_write_ = entry<Transfer>("SPI_Write");
  spi_read_ = entry<Transfer>("SPI_Read");
  spi_change_cs_ = entry<ChangeCs>("SPI_ChangeCS");
  spi_toggle_cs_ = entry<ToggleCs>("SPI_ToggleCS");
}

void FTDISPIDriver::release() {
  if (channel_open_) entry<Status (*)(void*)>("SPI_CloseChannel")(channel_);
  channel_open_ = false;
  entry<void (*)()>("Cleanup_libMPSSE")();
}

FTDISPIDriver::~FTDISPIDriver() {
  release();
}

void FTDISPIDriver::read(uint8_t* data, size_t size) {
  uint32_t moved = 0;
  check_status("SPI_Read", spi_read_(channel_, data, static_cast<uint32_t>(size), &moved, 0));
  check_moved("read", size, moved);
}

void FTDISPIDriver::write(const uint8_t* data, size_t size) {
  uint32_t moved = 0;
  // The library takes a non-const buffer but only reads it when writing.
  check_status("SPI_Write",
               spi_write_(channel_, const_cast<uint8_t*>(data), static_cast<uint32_t>(size), &moved, 0));
  check_moved("write", size, moved);
}

void FTDISPIDriver::chip_select(unsigned int line, bool active) {
  if (line > kMaxLine) throw std::invalid_argument("FTDISPIDriver supports up to 5 slaves.");
  if (!cs_line_set_ || line != cs_line_) {
    check_status("SPI_ChangeCS", spi_change_cs_(channel_, (line << 2) | kActiveLowSelect));
    cs_line_ = line;
    cs_line_set_ = true;
  }
  check_status("SPI_ToggleCS", spi_toggle_cs_(channel_, active));
}

}  // namespace lumeq
