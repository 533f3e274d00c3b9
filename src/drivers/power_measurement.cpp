#include "drivers/power_measurement.h"

#include "model/helpers.h"

namespace lumeq {
namespace soc {

namespace {
constexpr int64_t kClockSettleMs = 141;
}  // namespace

void PowerMeasurement::toggle(bool on, BlockDevice* device) {
  if (on && !meter_) {
    meter_ = std::make_shared<PowerMeter>();
    thread_.start(device, [this](std::pair<uint32_t, uint32_t> sample) {
      meter_->log_event({time_ms(), sample.first, sample.second});
    });
  } else if (!on && meter_) {
    stop();
    meter_.reset();
  }
}

void PowerMeasurement::clock_changed() {
  if (meter_) meter_->reset(time_ms() + kClockSettleMs);
}

}  // namespace soc
}  // namespace lumeq
