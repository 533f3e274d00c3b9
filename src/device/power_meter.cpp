#include "device/power_meter.h"

namespace lumeq {

void PowerMeter::log_event(PowerEvent&& event) {
  const auto samples = samples_.lock();
  const float power = event.power_mw();
  if (!(power > 0) || event.ts <= samples->reset_time) return;
  if (power < samples->floor) samples->floor = power;
  samples->events.push(event);
}

std::vector<PowerMeter::PowerEvent> PowerMeter::events() { return samples_.lock()->events.get(false); }

bool PowerMeter::has_events() { return !samples_.lock()->events.empty(); }

float PowerMeter::floor() {
  const auto samples = samples_.lock();
  return samples->floor == FLT_MAX ? 0.0f : samples->floor;
}

void PowerMeter::reset(int64_t time) {
  const auto samples = samples_.lock();
  samples->floor = FLT_MAX;
  samples->reset_time = time;
}

namespace {

// Made as the library loads, before any thread of the library exists: a
// function's static would be made under a lock that a process forked
// meanwhile could find held for good.
PowerMeter process_meter;

}  // namespace

PowerMeter* PowerMeter::get() { return &process_meter; }

}  // namespace lumeq
