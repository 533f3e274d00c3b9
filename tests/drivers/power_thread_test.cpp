#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/expect_error.h"
#include "common/forked_children.h"
#include "drivers/i2c.h"
#include "drivers/i3c.h"
#include "drivers/ina.h"
#include "drivers/power_thread.h"
#include "fake_soc.h"
#include "stall_point.h"

namespace lumeq {
namespace {

using test::expect_error;
using test::FakeSoc;
using Sample = std::pair<uint32_t, uint32_t>;

struct Bus {
  FakeSoc::MonitorBus where;
  soc::BusSend send;
  soc::BusReceive receive;
};
const Bus kBuses[] = {{FakeSoc::MonitorBus::I2C, i2c::send, i2c::receive},
                      {FakeSoc::MonitorBus::I3C, i3c::send, i3c::receive}};

// The monitor's registers for a reading of 10 V and 3 current steps.
void load_ina233(FakeSoc* soc) {
  soc->set_monitor_register(0xE1, '3', '3');
  soc->set_monitor_register(0x88, 0x40, 0x1F);
  soc->set_monitor_register(0xD1, 0x03, 0x00);
}

void load_ina231(FakeSoc* soc) {
  soc->set_monitor_register(0xE1, 'T', 'I');
  soc->set_monitor_register(0x02, 0x1F, 0x40);
  soc->set_monitor_register(0x01, 0x00, 0x03);
}

TEST(Ina, KindScalingAndConfigurationOnBothBuses) {
  for (const Bus& bus : kBuses) {
    for (bool is_233 : {true, false}) {
      FakeSoc soc;
      soc.set_monitor_bus(bus.where);
      i2c::init(&soc);
      i3c::deinit(&soc);
      is_233 ? load_ina233(&soc) : load_ina231(&soc);
      auto monitor = soc::INA::create(&soc, 0x40, bus.send, bus.receive);
      EXPECT_EQ(dynamic_cast<soc::INA233*>(monitor.get()) != nullptr, is_233);
      monitor->configure();
      EXPECT_EQ(soc.monitor_register(is_233 ? 0xD0 : 0x00),
                (is_233 ? std::array<uint8_t, 2>{0x27, 0x07} : std::array<uint8_t, 2>{0x07, 0x27}));
      EXPECT_EQ(monitor->get_voltage(), 10000000u);
      EXPECT_EQ(monitor->get_current(), 7u) << "3 steps of 2.5 mA, truncated";
      i3c::deinit(&soc);
    }
  }
}

TEST(Ina, AbsentMonitor) {
  FakeSoc soc;
  soc.set_monitor_bus(FakeSoc::MonitorBus::None);
  i2c::init(&soc);
  auto monitor = soc::INA::create(&soc, 0x40, i2c::send, i2c::receive);
  EXPECT_NE(dynamic_cast<soc::INA231*>(monitor.get()), nullptr) << "a failed model read means an INA231";
  expect_error<std::runtime_error>([&] { monitor->configure(); }, "Unable to init INA: failed to send to bus: -6");
  expect_error<std::runtime_error>([&] { monitor->get_voltage(); },
                                   "Unable to get INA voltage: failed to read bus: -6");
  expect_error<std::runtime_error>([&] { monitor->get_current(); },
                                   "Unable to get INA current: failed to read bus: -6");
}

// A board whose I3C controller keeps the thread that registers a device
// there (which holds the bus's registrations meanwhile) until released, or
// for a minute at most.
class StallingSoc : public FakeSoc {
 public:
  void write(uint32_t address, const void* buffer, size_t size) override {
    if (address == kI3cBase + 0xD0) stall.reach();
    FakeSoc::write(address, buffer, size);
  }
  test::StallPoint stall;
};

// A process forked while a thread of its parent registers a device on an
// I3C bus reads a power monitor over I3C itself: it takes the bus's
// registrations afresh rather than waiting for a thread it does not have.
TEST(Ina, AChildForkedWhileAThreadHoldsTheI3cBusReadsItsMonitor) {
  StallingSoc held;
  std::thread registering([&held] { i3c::i3c_slave_config(&held, 0x41); });
  ASSERT_TRUE(held.stall.wait_stalled());
  const int child = lumeq::testing::run_in_child([] {
    FakeSoc soc;
    soc.set_monitor_bus(FakeSoc::MonitorBus::I3C);
    load_ina231(&soc);
    i3c::deinit(&soc);
    auto monitor = soc::INA::create(&soc, 0x40, i3c::send, i3c::receive);
    monitor->configure();
    return monitor->get_voltage() == 10000000u && monitor->get_current() == 7u ? 0 : 1;
  });
  held.stall.release();
  registering.join();
  EXPECT_EQ(child, 0) << "0: read; 1: misread; -1: left waiting";
}

// Collects the samples of a power thread.
class Samples {
 public:
  soc::PowerThread::Callback callback() {
    return [this](Sample sample) {
      std::lock_guard<std::mutex> lock(mutex_);
      samples_.push_back(sample);
      times_.push_back(std::chrono::steady_clock::now());
      changed_.notify_all();
    };
  }
  // The bound only ends a test that fails: a loaded machine may take long.
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return samples_.size() >= count; });
  }
  std::vector<Sample> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  // From `from` to the last sample's callback.
  double ms_since(std::chrono::steady_clock::time_point from) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration<double, std::milli>(times_.back() - from).count();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sample> samples_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

TEST(PowerThread, SamplesTheMonitorOnI2cEveryPeriod) {
  FakeSoc soc;
  load_ina233(&soc);
  Samples samples;
  soc::PowerThread thread;
  const auto started = std::chrono::steady_clock::now();
  thread.start(&soc, samples.callback());
  ASSERT_TRUE(samples.wait_for(4));
  // A lost controller set-up is repaired before the next sample.
  soc.poke(FakeSoc::kI2cBase + 0x08, 0);
  const size_t seen = samples.samples().size();
  ASSERT_TRUE(samples.wait_for(seen + 1));
  EXPECT_EQ(soc.peek(FakeSoc::kI2cBase + 0x08), 0x71u);
  thread.stop();
  thread.stop();

  const auto got = samples.samples();
  for (const Sample& sample : got) EXPECT_EQ(sample, Sample(10000000u, 7u));
  // Each sample starts at least one period after the one before, and the
  // first one after start(): however late a loaded machine runs the
  // callbacks, the last comes no sooner than this after start().
  EXPECT_GE(samples.ms_since(started), (got.size() - 1) * 70.4) << "one sample every 70.4 ms at most";
  EXPECT_EQ(soc.accesses_between(FakeSoc::kI3cBase, FakeSoc::kI3cBase + 0x100), 0u);
  EXPECT_EQ(soc.peek(FakeSoc::kI2cBase + 0x08), 0u) << "the controller is released at the end";
}

TEST(PowerThread, FallsBackToI3c) {
  FakeSoc soc;
  soc.set_monitor_bus(FakeSoc::MonitorBus::I3C);
  load_ina231(&soc);
  Samples samples;
  soc::PowerThread thread;
  thread.start(&soc, samples.callback());
  ASSERT_TRUE(samples.wait_for(2));
  thread.stop();
  EXPECT_EQ(samples.samples()[0], Sample(10000000u, 7u));
  EXPECT_EQ(soc.monitor_register(0x00), (std::array<uint8_t, 2>{0x07, 0x27}));
  EXPECT_EQ(soc.peek(FakeSoc::kI3cBase + 0xB8), 0xFE0000u) << "the I3C controller is released at the end";
}

TEST(PowerThread, StartsOneThreadAtATime) {
  FakeSoc soc;
  load_ina233(&soc);
  Samples first, second;
  soc::PowerThread thread;
  thread.start(&soc, first.callback());
  thread.start(&soc, second.callback());
  ASSERT_TRUE(first.wait_for(2));
  thread.stop();
  EXPECT_TRUE(second.samples().empty());
  thread.start(&soc, second.callback());
  EXPECT_TRUE(second.wait_for(1)) << "started again after stop";
}

TEST(PowerThread, ReadErrorEndsTheThreadUntilStopped) {
  FakeSoc soc;
  load_ina233(&soc);
  Samples samples, later;
  soc::PowerThread thread;
  ::testing::internal::CaptureStdout();
  thread.start(&soc, samples.callback());
  ASSERT_TRUE(samples.wait_for(1));
  soc.fail_transfers(true);
  // The thread's next transfer fails; the bound only ends a test that fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (soc.refused_transfers() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(soc.refused_transfers(), 0u);
  const size_t seen = samples.samples().size();
  soc.fail_transfers(false);
  thread.start(&soc, later.callback());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(samples.samples().size(), seen) << "no sample after the error";
  EXPECT_TRUE(later.samples().empty()) << "an ended thread is not restarted before stop";
  thread.stop();  // joins the ended thread: its message is out
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("An error occured while reading power: fake transfer failure\n"), std::string::npos) << out;
  thread.start(&soc, later.callback());
  EXPECT_TRUE(later.wait_for(1));
}

TEST(PowerThread, SetUpFailuresStartNoThread) {
  FakeSoc soc;
  load_ina233(&soc);
  soc::PowerThread thread;
  Samples samples;
  soc.poke(FakeSoc::kI2cBase, 0x80);  // the I2C bus is held
  expect_error<std::runtime_error>([&] { thread.start(&soc, samples.callback()); },
                                   "Failed to init i2c controller: -1");
  soc.poke(FakeSoc::kI2cBase, 0);
  soc.set_monitor_bus(FakeSoc::MonitorBus::None);
  expect_error<std::runtime_error>([&] { thread.start(&soc, samples.callback()); },
                                   "Unable to init INA: failed to send to bus: -2");
  soc.set_monitor_bus(FakeSoc::MonitorBus::I2C);
  thread.start(&soc, samples.callback());
  EXPECT_TRUE(samples.wait_for(1));
}

}  // namespace
}  // namespace lumeq
