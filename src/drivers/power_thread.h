// Background sampling of a SoC board's power monitor: voltage and current
// about every 70.4 ms, handed to a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "drivers/hardware_driver.h"

namespace lumeq {
namespace soc {

class PowerThread {
 public:
  // (microvolts, milliamperes) of one sample; runs in the sampling thread.
  using Callback = std::function<void(std::pair<uint32_t, uint32_t>)>;

  PowerThread() = default;
  PowerThread(const PowerThread&) = delete;
  PowerThread& operator=(const PowerThread&) = delete;
  // Stops and joins a thread still running.
  ~PowerThread() { stop(); }

  // Finds the monitor on the I2C bus, else on the I3C bus, configures it in
  // the caller's thread and starts sampling through `device`. Does nothing
  // while a thread runs or until stop() has joined one that ended. A set-up
  // failure throws std::runtime_error and starts no thread.
  void start(BlockDevice* device, Callback callback);
  // Requests the end and joins; the thread ends within one period.
  void stop();
  // True when the thread was started by a process this one was forked
  // from: it does not exist here, and this process is idle.
  bool foreign() const;

 private:
  // Lets go of the handle of a thread this process does not have, without
  // joining it.
  void forget();

  std::atomic<bool> stopped_{true};
  std::thread thread_;
  // The process_number() of the process that started the thread, set before
  // stopped_ turns false and cleared after it turns true; 0 while idle.
  std::atomic<uint64_t> owner_{0};
};

}  // namespace soc
}  // namespace lumeq
