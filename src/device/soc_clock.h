// Clock modes, revision and watchdog of a SoC board, through its control
// registers.
#pragma once

#include <cstdint>

namespace lumeq {

class HardwareDriver;

namespace soc {

// Clock frequencies in Hz.
enum class ClockMode : uint32_t {
  Performance = 300000000,
  Economy = 100000000,
  LowPower = 5000000,
};

// The SoC revision (bits 3..0 of the revision register).
uint32_t version(const HardwareDriver& driver);
// The mode the main divider gives; std::runtime_error "Unexpected frequency
// value detected: <Hz>." for any other frequency.
ClockMode get_clock_mode(HardwareDriver* driver);
// Writes the three dividers and requests the change, then waits up to 10 ms
// for it. std::invalid_argument "Invalid clock mode" for another value (the
// board untouched); std::runtime_error "Clock mode is already changing." or
// "Failed to apply clock mode.".
void set_clock_mode(HardwareDriver* driver, const ClockMode& mode);
// Unlocks the SP805 watchdog and switches it off.
void wdog_disable(HardwareDriver* driver);

}  // namespace soc
}  // namespace lumeq
