// Power measurement of a SoC driver: a meter and the thread that fills it,
// both present only while measurement is on.
#pragma once

#include <memory>

#include "device/power_meter.h"
#include "drivers/hardware_driver.h"
#include "drivers/power_thread.h"

namespace lumeq {
namespace soc {

class PowerMeasurement {
 public:
  // Stops a running thread.
  ~PowerMeasurement() { stop(); }

  // On: a thread sampling through `device` into a new meter (a set-up
  // failure throws and leaves measurement off, without a meter). Off: stops the
  // thread, then drops the meter. Nothing happens when already in that state.
  void toggle(bool on, BlockDevice* device);
  // After a clock change the meter drops the events of the next 141 ms.
  void clock_changed();
  // Null while measurement is off. A process forked from the one that
  // measures does not: it has no power thread, and its measurement is off
  // until it turns it on, with a meter of its own.
  std::shared_ptr<PowerMeter> meter() const { return thread_.foreign() ? nullptr : meter_; }
  // Returns once the thread has ended.
  void stop() { thread_.stop(); }

 private:
  std::shared_ptr<PowerMeter> meter_;
  PowerThread thread_;
};

}  // namespace soc
}  // namespace lumeq
