// A process forked while its parent measures power, or turns it on, has no
// power thread: its measurement reads as off, starts afresh when it turns
// it on, and its end (the driver going away at exit) returns, whatever
// threads the child has started meanwhile and whether or not it ran the
// fork handlers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/forked_children.h"
#include "drivers/power_measurement.h"
#include "engine/batch_pool.h"
#include "fake_soc.h"
#include "stall_point.h"

namespace lumeq {
namespace {

using test::FakeSoc;

// A board with an INA231 on I2C.
class MonitorSoc : public FakeSoc {
 public:
  MonitorSoc() {
    set_monitor_register(0xE1, 'T', 'I');
    set_monitor_register(0x02, 0x10, 0x00);
    set_monitor_register(0x01, 0x00, 0x08);
  }
};

// One whose power thread, once armed, stops in its next read (the first
// access of a sample, before any bus transfer): the parent forks while
// measurement runs, at a known point.
class ParkingSoc : public MonitorSoc {
 public:
  void read(uint32_t address, void* buffer, size_t size) const override {
    stall.reach();
    FakeSoc::read(address, buffer, size);
  }
  mutable test::StallPoint stall{false};
};

// True once `meter` has an event; the bound only ends a test that fails.
bool sampled(const std::shared_ptr<PowerMeter>& meter) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!meter->has_events()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What the child finds: measurement off, and the parent's meter not given.
constexpr int kReadsAsOn = 1;
// Turned on, it gets no meter of its own, or no sample in a minute.
constexpr int kNoFreshSamples = 2;

struct Child {
  soc::PowerMeasurement& measurement;
  FakeSoc& board;
  const PowerMeter* parents;

  int measures() {
    measurement.toggle(true, &board);
    const auto meter = measurement.meter();
    return meter && meter.get() != parents && sampled(meter) ? 0 : kNoFreshSamples;
  }
};

// A batched inference starts the pool's threads: the child's first threads,
// which glibc may give the stack (and so the handle) of a thread of the
// parent.
void batched_forward() {
  sw::run_batch(64, 4, [](sw::BatchIndices& indices) {
    size_t i = 0;
    while (indices.next(&i)) std::this_thread::sleep_for(std::chrono::microseconds(100));
  });
}

struct Case {
  const char* name;
  int (*run)(Child& child);
  bool starts_threads;
};
const Case kCases[] = {
    {"idle", [](Child&) { return 0; }, false},
    {"turns measurement on", [](Child& child) { return child.measures(); }, true},
    {"turns measurement off and on",
     [](Child& child) {
       child.measurement.toggle(false, &child.board);
       return child.measures();
     },
     true},
    {"one batched forward",
     [](Child&) {
       batched_forward();
       return 0;
     },
     true},
    {"one batched forward, then off",
     [](Child& child) {
       batched_forward();
       child.measurement.toggle(false, &child.board);
       return 0;
     },
     true},
    {"one batched forward, then on",
     [](Child& child) {
       batched_forward();
       return child.measures();
     },
     true},
    {"one plain thread that ended",
     [](Child&) {
       std::thread([] {}).join();
       return 0;
     },
     true},
};

TEST(PowerFork, AChildHasNoPowerThreadOfItsParent) {
  for (const testing::ForkWay& way : testing::fork_ways()) {
    for (const Case& c : kCases) {
      if (c.starts_threads && testing::kChildThreadsRefused) continue;
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      ParkingSoc board;
      auto measurement = std::make_unique<soc::PowerMeasurement>();
      measurement->toggle(true, &board);
      const auto meter = measurement->meter();
      ASSERT_TRUE(meter && sampled(meter));
      ASSERT_TRUE(board.stall.wait_stalled());
      const int code = testing::run_in_child(
          [&] {
            Child child{*measurement, board, meter.get()};
            const bool reads_as_off = measurement->meter() == nullptr;
            const int met = c.run(child);
            // What the driver list does at exit.
            measurement.reset();
            return met != 0 ? met : reads_as_off ? 0 : kReadsAsOn;
          },
          way.fork);
      board.stall.release();
      EXPECT_EQ(code, 0) << "1: reads as on; 2: no fresh samples; -1: hung; 134: aborted";
      // The parent's thread ran on and stops as ever.
      const size_t before = meter->events().size();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (meter->events().size() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_GT(meter->events().size(), before);
      measurement->toggle(false, &board);
      EXPECT_EQ(measurement->meter(), nullptr);
    }
  }
}

// One reached over a slow link: every access takes a quarter of a
// millisecond, so that turning measurement on takes tens of them (a few
// hundred accesses), and a fork lands inside it.
class SlowSoc : public MonitorSoc {
 public:
  void read(uint32_t address, void* buffer, size_t size) const override {
    std::this_thread::sleep_for(kAccess);
    MonitorSoc::read(address, buffer, size);
  }
  void write(uint32_t address, const void* buffer, size_t size) override {
    std::this_thread::sleep_for(kAccess);
    MonitorSoc::write(address, buffer, size);
  }

 private:
  static constexpr std::chrono::microseconds kAccess{250};
};

// A child forked at any point of another thread turning measurement on
// finds it off or foreign: turned on, it samples on its own thread, and its
// end returns. The child measures on a board of its own, which no thread
// of the parent held at the fork.
TEST(PowerFork, AChildForkedWhileMeasurementTurnsOnMeasures) {
  if (testing::kChildThreadsRefused) GTEST_SKIP() << "a child here may start no thread";
  for (const testing::ForkWay& way : testing::fork_ways()) {
    for (const int delay_ms : {0, 1, 2, 3, 4, 6, 8, 10, 12, 14, 17, 20}) {
      SCOPED_TRACE(std::string(way.name) + ", forked after " + std::to_string(delay_ms) + " ms");
      SlowSoc board;
      SlowSoc own;
      auto measurement = std::make_unique<soc::PowerMeasurement>();
      std::thread starter([&] { measurement->toggle(true, &board); });
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      const int code = testing::run_in_child(
          [&] {
            const bool reads_as_off = measurement->meter() == nullptr;
            measurement->toggle(true, &own);
            const auto meter = measurement->meter();
            const bool measures = meter && sampled(meter);
            measurement.reset();
            return !measures ? kNoFreshSamples : reads_as_off ? 0 : kReadsAsOn;
          },
          way.fork);
      starter.join();
      const auto meter = measurement->meter();
      EXPECT_TRUE(meter && sampled(meter)) << "the parent measures as ever";
      measurement->toggle(false, &board);
      EXPECT_EQ(code, 0) << "1: reads as on; 2: no samples; -1: hung; 134: aborted";
      // A failing child takes a minute to tell: one is enough for this way.
      if (code != 0) break;
    }
  }
}

}  // namespace
}  // namespace lumeq
