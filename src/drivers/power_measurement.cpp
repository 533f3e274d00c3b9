#include "drivers/power_measurement.h"

#include <utility>

#include "model/helpers.h"

namespace lumeq {
namespace soc {

namespace {
constexpr int64_t kClockSettleMs = 141;
}  // namespace

void PowerMeasurement::toggle(bool on, BlockDevice* device) {
  if (on && !meter()) {
    // The meter is kept only once its thread runs: a failed set-up leaves
    // measurement off, and the next toggle tries again.
    auto meter = std::make_shared<PowerMeter>();
    thread_.start(device, [meter](std::pair<uint32_t, uint32_t> sample) {
      meter->log_event({time_ms(), sample.first, sample.second});
    });
    meter_ = std::move(meter);
  } else if (!on && meter()) {
    stop();
    meter_.reset();
  }
}

void PowerMeasurement::clock_changed() {
  if (const auto meter = this->meter()) meter->reset(time_ms() + kClockSettleMs);
}

}  // namespace soc
}  // namespace lumeq
