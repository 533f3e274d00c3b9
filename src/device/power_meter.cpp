#include "device/power_meter.h"

#include <cfloat>

namespace lumeq {

PowerMeter::PowerMeter() : events_(kCapacity), floor_(FLT_MAX) {}

void PowerMeter::log_event(PowerEvent&& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  const float power = event.power_mw();
  if (!(power > 0) || event.ts <= reset_time_) return;
  if (power < floor_) floor_ = power;
  events_.push(event);
}

std::vector<PowerMeter::PowerEvent> PowerMeter::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.get(false);
}

bool PowerMeter::has_events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !events_.empty();
}

float PowerMeter::floor() {
  std::lock_guard<std::mutex> lock(mutex_);
  return floor_ == FLT_MAX ? 0.0f : floor_;
}

void PowerMeter::reset(int64_t time) {
  std::lock_guard<std::mutex> lock(mutex_);
  floor_ = FLT_MAX;
  reset_time_ = time;
}

PowerMeter* PowerMeter::get() {
  static PowerMeter meter;
  return &meter;
}

}  // namespace lumeq
