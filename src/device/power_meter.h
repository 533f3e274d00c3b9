// The recent power samples of a board and the lowest power seen since the
// last reset; filled by a driver's power thread, read by any thread.
#pragma once

#include <cfloat>
#include <cstdint>
#include <vector>

#include "device/circular_queue.h"
#include "model/child_safe.h"

namespace lumeq {

class PowerMeter {
 public:
  struct PowerEvent {
    int64_t ts;        // time_ms() of the sample
    uint32_t voltage;  // microvolts
    uint32_t current;  // milliamperes

    // voltage / 1,000,000 * current, in single precision.
    float power_mw() const { return static_cast<float>(voltage) / 1000000.0f * static_cast<float>(current); }
  };

  static constexpr size_t kCapacity = 100;

  // Keeps the event unless its power is 0 or it is not later than the last
  // reset time; lowers the floor.
  void log_event(PowerEvent&& event);
  // The last 100 events kept, oldest first; the meter keeps them.
  std::vector<PowerEvent> events();
  bool has_events();
  // The lowest power in mW since the last reset; 0 when none.
  float floor();
  // Restarts the floor and ignores events time-stamped up to `time`.
  void reset(int64_t time);

  // A process-wide meter for users of the library.
  static PowerMeter* get();

 private:
  struct Samples {
    CircularQueue<PowerEvent> events{kCapacity};
    float floor = FLT_MAX;
    int64_t reset_time = 0;
  };
  // A process forked while a thread of its parent (the power thread, which
  // the child does not have) held the lock starts with none.
  ChildSafe<Samples> samples_;
};

}  // namespace lumeq
