#include "drivers/power_thread.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "drivers/i2c.h"
#include "drivers/i3c.h"
#include "drivers/ina.h"
#include "model/process_number.h"

namespace lumeq {
namespace soc {

namespace {

constexpr uint8_t kMonitorAddress = 0x40;
// A working I3C controller is idle at once when nothing uses it; one that is
// not idle within this time is taken as absent rather than waited on for the
// full bus time-out.
constexpr int64_t kI3cPresentMs = 100;
constexpr long kPeriodNs = 70400000;

// The bus the monitor answers on.
struct Bus {
  BusSend send;
  BusReceive receive;
  IC_ERROR (*release)(BlockDevice*);
  bool is_i2c;
};

void check(IC_ERROR result, const char* message) {
  if (result != IC_SUCCESS) throw std::runtime_error(message + std::to_string(result));
}

Bus set_up_bus(BlockDevice* device) {
  check(i2c::deinit(device), "Failed to access i2c: ");
  const IC_ERROR i2c_result = i2c::init(device);
  if (i2c_result != IC_SUCCESS) {
    i2c::deinit(device);
    check(i2c_result, "Failed to init i2c controller: ");
  }
  if (i2c::device_found(device, kMonitorAddress)) return {i2c::send, i2c::receive, i2c::deinit, true};
  i2c::deinit(device);
  if (!i3c::idle_within(device, kI3cPresentMs)) {
    throw std::runtime_error("No power monitor found: no answer on i2c and the i3c controller is not ready.");
  }
  check(i3c::deinit(device), "Failed to access i3c: ");
  const IC_ERROR i3c_result = i3c::init(device);
  if (i3c_result != IC_SUCCESS) {
    i3c::deinit(device);
    check(i3c_result, "Failed to init i3c controller: ");
  }
  return {i3c::send, i3c::receive, i3c::deinit, false};
}

// The period runs from the start of one sample to the start of the next, on
// the monotonic clock so that a change of the wall clock cannot stretch it.
timespec period_end(const timespec& start) {
  timespec end = start;
  end.tv_nsec += kPeriodNs;
  end.tv_sec += end.tv_nsec / 1000000000L;
  end.tv_nsec %= 1000000000L;
  return end;
}

void sleep_until(const timespec& end) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
  }
}

}  // namespace

void PowerThread::start(BlockDevice* device, Callback callback) {
  if (foreign()) forget();
  // A thread that ended by itself must be joined by stop() first.
  if (thread_.joinable()) return;
  // The owner is recorded before anything reads as running (and cleared only
  // after nothing does): a child forked at any point of the set-up finds
  // measurement idle or foreign, and so starts its own thread. Should a
  // thread of this process be starting already, the number stored is the
  // one it stored.
  owner_.store(process_number());
  if (!stopped_.exchange(false)) return;
  try {
    const Bus bus = set_up_bus(device);
    std::unique_ptr<INA> monitor = INA::create(device, kMonitorAddress, bus.send, bus.receive);
    monitor->configure();
    thread_ = std::thread([this, device, bus, monitor = std::move(monitor), callback = std::move(callback)] {
      while (!stopped_.load()) {
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        try {
          if (bus.is_i2c && i2c::needs_init(device)) i2c::init(device);
          const uint32_t voltage = monitor->get_voltage();
          const uint32_t current = monitor->get_current();
          callback({voltage, current});
          sleep_until(period_end(start));
        } catch (const std::exception& e) {
          printf("An error occured while reading power: %s\n", e.what());
          fflush(stdout);
          stopped_.exchange(true);
          break;
        }
      }
      try {
        bus.release(device);
      } catch (const std::exception& e) {
        printf("An error occured while reading power: %s\n", e.what());
      }
    });
  } catch (...) {
    stopped_.exchange(true);
    owner_.store(0);
    throw;
  }
}

void PowerThread::stop() {
  if (foreign()) {
    forget();
    return;
  }
  stopped_.exchange(true);
  if (thread_.joinable()) thread_.join();
  owner_.store(0);
}

bool PowerThread::foreign() const {
  const uint64_t owner = owner_.load();
  return owner != 0 && owner != process_number();
}

void PowerThread::forget() {
  // A forked child has only the thread that forked. The handle it inherited
  // names a thread of its parent; once the child starts threads, it may name
  // one of those (they can be given the stack of a thread that was not
  // copied). Joining it would wait for the parent's thread for good, or for
  // the child's own; detaching would free what the child's thread uses; and
  // destroying a handle that reads as joinable ends the process. The handle
  // holds no resource of this process: a new one is made over it without
  // destroying it.
  new (&thread_) std::thread();
  stopped_.store(true);
  owner_.store(0);
}

}  // namespace soc
}  // namespace lumeq
