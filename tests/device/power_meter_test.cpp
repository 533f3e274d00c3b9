/*
 * Tests the bounded ring that keeps recent entries, and PowerMeter, which logs timestamped
 * samples. CircularQueue keeps its newest entries up to its capacity and returns them oldest
 * first, emptying itself when asked. PowerMeter drops samples with a zero in either of their last
 * two fields or a timestamp at its reset time, and keeps the last hundred. It also tracks a floor:
 * the smallest second field times current, divided by 1,000,000, since the last reset. The later
 * tests read the meter while another thread logs, and from children forked during logging.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/forked_children.h"
#include "device/circular_queue.h"
#include "device/power_meter.h"

namespace lumeq {
namespace {

using Event = PowerMeter::PowerEvent;

TEST(CircularQueue, KeepsTheNewestOldestFirst) {
  CircularQueue<int> ring(3);
  EXPECT_TRUE(ring.get(false).empty());
  ring.push(1);
  ring.push(2);
  EXPECT_EQ(ring.get(false), std::vector<int>({1, 2}));
  ring.push(3);
  ring.push(4);
  // Pushing 4 into a full ring of 3 dropped 1; get(true) then empties the ring.
  EXPECT_EQ(ring.get(true), std::vector<int>({2, 3, 4}));
  EXPECT_TRUE(ring.empty());
  ring.push(5);
  EXPECT_EQ(ring.get(false), std::vector<int>({5}));
}

TEST(PowerMeter, FloorAndDroppedEvents) {
  PowerMeter meter;
  EXPECT_FALSE(meter.has_events());
  EXPECT_TRUE(meter.events().empty());
  EXPECT_EQ(meter.floor(), 0.0f);

  // The two kept samples give 1000000*500/1e6 = 500 and 900000*400/1e6 = 360, so the floor is 360.
  // The samples with a zero second or third field are dropped.
  meter.log_event({10, 1000000, 500});
  meter.log_event({11, 900000, 400});
  meter.log_event({12, 900000, 0});
  meter.log_event({13, 0, 400});
  EXPECT_FLOAT_EQ(meter.floor(), 360.0f);
  ASSERT_EQ(meter.events().size(), 2u);
  EXPECT_EQ(meter.events()[1].current, 400u);

  // reset(20) zeroes the floor and sets the time a later sample must get past to be kept.
  meter.reset(20);
  EXPECT_EQ(meter.floor(), 0.0f);
  EXPECT_EQ(meter.events().size(), 2u) << "reset keeps the stored events";
  meter.log_event({20, 1000000, 100});
  EXPECT_EQ(meter.events().size(), 2u) << "an event at the reset time is dropped";
  meter.log_event({21, 2000000, 300});
  // Only the ts 21 sample counts since the reset: 2000000*300/1e6 = 600.
  EXPECT_FLOAT_EQ(meter.floor(), 600.0f);
  EXPECT_EQ(meter.events().size(), 3u);
}

TEST(PowerMeter, KeepsTheLastHundredInLoggingOrder) {
  PowerMeter meter;
  for (int64_t i = 1; i <= 150; ++i) meter.log_event({i, 1000000, static_cast<uint32_t>(i)});
  const std::vector<Event> events = meter.events();
  ASSERT_EQ(events.size(), 100u);
  // Samples 1 to 50 were pushed out, but the floor still reflects sample 1 (current 1), so it
  // covers every sample since the reset, not only the kept ones.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].ts, static_cast<int64_t>(51 + i));
  EXPECT_FLOAT_EQ(meter.floor(), 1.0f);
}

TEST(PowerMeter, ReadWhileAPowerThreadLogs) {
  PowerMeter meter;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    // Currents cycle through 1 to 50.
    for (int64_t i = 1; i <= 20000; ++i) meter.log_event({i, 1000000, static_cast<uint32_t>(1 + i % 50)});
    done = true;
  });
  size_t reads = 0;
  while (!done) {
    const std::vector<Event> events = meter.events();
    ASSERT_LE(events.size(), 100u);
    // Consecutive timestamps in every snapshot show events() never returns a half-updated ring.
    for (size_t i = 1; i < events.size(); ++i) ASSERT_EQ(events[i].ts, events[i - 1].ts + 1);
    const float floor = meter.floor();
    // The floor is 0 right after a reset; otherwise it is one of the logged currents, since the
    // second field is 1000000.
    ASSERT_TRUE(floor == 0.0f || (floor >= 1.0f && floor <= 50.0f));
    // reset(0) every 64 reads races resets against logging; timestamps from 1 up are still past
    // it.
    if (++reads % 64 == 0) meter.reset(0);
  }
  sampler.join();
  EXPECT_EQ(meter.events().back().ts, 20000);
  EXPECT_TRUE(meter.has_events());
}

TEST(PowerMeter, ProcessWideMeter) {
  EXPECT_EQ(PowerMeter::get(), PowerMeter::get());
}

// A child forked while the power thread logs samples reads the meter.
TEST(PowerMeter, AForkedChildReadsTheMeterTheParentsThreadWasFilling) {
  if (const char* why = testing::fork_while_busy_unsupported()) GTEST_SKIP() << why;
  PowerMeter meter;
  testing::ForkPlan plan;
  plan.children = 200;
  plan.threads = 1;
  plan.busy = [&](int, const std::atomic<bool>& stop) {
    for (int64_t ts = 1; !stop; ++ts) meter.log_event({ts, 1000000, 500});
  };
  plan.child = [&] {
    // ts 1<<30 is far beyond the busy thread's count, so this sample is the newest. Its current of
    // 400 is below the parent's 500, so it becomes the floor.
    meter.log_event({1 << 30, 1000000, 400});
    return meter.events().back().current == 400 && meter.floor() == 400.0f ? 0 : 1;
  };
  const auto counts = testing::fork_while_busy(plan);
  // Every child must exit with 0; a child blocked on meter state that the parent's thread held at
  // the fork would count as hung.
  EXPECT_EQ(counts.ended, (std::map<int, int>{{0, plan.children}})) << counts.hung() << " hung";
}

}  // namespace
}  // namespace lumeq
