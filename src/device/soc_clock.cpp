/*
 * Reads and sets the SoC clock through fixed control-register addresses and disables the watchdog.
 * The frequency is a 600 MHz base divided by (main divider + 1). get_clock_mode inverts that
 * formula. set_clock_mode writes the second, main and third dividers, requests the change, then
 * polls the busy bit for up to 10 ms.
 */
#include "device/soc_clock.h"

#include <stdexcept>
#include <string>

#include "drivers/register_access.h"
#include "model/helpers.h"

namespace lumeq {
namespace soc {

namespace {

constexpr uint32_t SOC_REVISION = 0xF0000010u;
constexpr uint32_t SOC_CLOCK_CHANGE = 0xF0001030u;
constexpr uint32_t SOC_MAIN_DIVIDER = 0xF0001190u;
constexpr uint32_t SOC_SECOND_DIVIDER = 0xF00011A0u;
constexpr uint32_t SOC_THIRD_DIVIDER = 0xF00011B0u;
constexpr uint32_t WDOG_LOCK = 0xE8012C00u;
constexpr uint32_t WDOG_CONTROL = 0xE8012008u;
constexpr uint32_t WDOG_UNLOCK_KEY = 0x1ACCE551u;

constexpr uint32_t kBaseClockHz = 600000000u;
constexpr RegDetail kDivider{0, 8};
constexpr uint32_t kChangeBusy = 1u;
constexpr int64_t kChangeTimeoutMs = 10;

// Only the three ClockMode frequencies are accepted, both when reading and when setting.
bool is_mode(uint32_t hz) {
  return hz == static_cast<uint32_t>(ClockMode::Performance) || hz == static_cast<uint32_t>(ClockMode::Economy) ||
         hz == static_cast<uint32_t>(ClockMode::LowPower);
}

void write_divider(HardwareDriver* driver, uint32_t address, uint32_t value) {
  uint32_t word = 0;
  set_field(&word, kDivider, value);
  write_reg(*driver, address, word);
}

}  // namespace

uint32_t version(const HardwareDriver& driver) {
  return read_reg(driver, SOC_REVISION) & 0xFu;
}

ClockMode get_clock_mode(HardwareDriver* driver) {
  // For example, divider 5 gives 600 MHz / 6 = 100 MHz (Economy), and divider 1 gives 300 MHz
  // (Performance).
  const uint32_t divider = read_reg(*driver, SOC_MAIN_DIVIDER) & 0xFFu;
  const uint32_t hz = kBaseClockHz / (divider + 1);
  if (!is_mode(hz)) {
    throw std::runtime_error("Unexpected frequency value detected: " + std::to_string(hz) + ".");
  }
  return static_cast<ClockMode>(hz);
}

void set_clock_mode(HardwareDriver* driver, const ClockMode& mode) {
  const auto hz = static_cast<uint32_t>(mode);
  if (!is_mode(hz)) throw std::invalid_argument("Invalid clock mode");
  // Refused while an earlier change is still busy, before any divider is touched.
  if (read_reg(*driver, SOC_CLOCK_CHANGE) & kChangeBusy) {
    throw std::runtime_error("Clock mode is already changing.");
  }
  // q = base / target: 2 for Performance, 6 for Economy, 120 for LowPower. The main and third
  // dividers get q - 1 so that base / (divider + 1) equals the target. The second gets 2q - 1,
  // which gives half that frequency.
  const uint32_t q = kBaseClockHz / hz;
  write_divider(driver, SOC_SECOND_DIVIDER, 2 * q - 1);
  write_divider(driver, SOC_MAIN_DIVIDER, q - 1);
  write_divider(driver, SOC_THIRD_DIVIDER, q - 1);
  write_reg(*driver, SOC_CLOCK_CHANGE, 1);
  const int64_t start = time_ms();
  // A timeout leaves the dividers written and the change requested.
  while (read_reg(*driver, SOC_CLOCK_CHANGE) & kChangeBusy) {
    if (time_ms() - start > kChangeTimeoutMs) throw std::runtime_error("Failed to apply clock mode.");
  }
}

void wdog_disable(HardwareDriver* driver) {
  // The lock register must be written with the unlock key before the control register accepts the
  // zero.
  write_reg(*driver, WDOG_LOCK, WDOG_UNLOCK_KEY);
  write_reg(*driver, WDOG_CONTROL, 0);
}

}  // namespace soc
}  // namespace lumeq
