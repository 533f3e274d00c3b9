#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "common/forked_children.h"
#include "model/dense.h"
#include "model/reuse_scope.h"

namespace {

using lumeq::Dense;
using lumeq::ReuseScope;
using lumeq::Shape;
using lumeq::TensorType;
using Layout = Dense::Layout;

std::unique_ptr<Dense> scratch(uint32_t bytes) {
  return Dense::create_for_overwrite(TensorType::uint8, Shape{bytes}, Layout::RowMajor);
}

const char* storage(const Dense& tensor) { return tensor.buffer()->data(); }

TEST(ReuseScope, HandsBackOnlyStorageNoTensorHolds) {
  const ReuseScope scope;
  auto first = scratch(4096);
  const char* block = storage(*first);
  first.reset();
  // Same byte count, other type and shape: the freed block serves it.
  auto second = Dense::create_for_overwrite(TensorType::int32, Shape{16, 16, 4}, Layout::RowMajor);
  EXPECT_EQ(storage(*second), block);
  // While it is held, a request of the same size gets other storage.
  auto third = scratch(4096);
  EXPECT_NE(storage(*third), block);
  // Another size never takes the block.
  second.reset();
  auto other = scratch(2048);
  EXPECT_NE(storage(*other), block);
}

TEST(ReuseScope, ZeroFilledTensorsStayZeroAfterReuse) {
  const ReuseScope scope;
  auto dirty = scratch(1024);
  std::memset(dirty->buffer()->data(), 0xFF, 1024);
  dirty.reset();
  const auto zeros = Dense::create(TensorType::uint8, Shape{1024}, Layout::RowMajor);
  for (uint32_t i = 0; i < 1024; ++i) {
    ASSERT_EQ(zeros->data<uint8_t>()[i], 0) << i;
  }
}

// A result that leaves the scope keeps its storage to itself: later scopes
// (and the outer one once an inner one closes) never hand it out, and it
// frees cleanly afterwards.
TEST(ReuseScope, TensorsOutlivingTheirScopeKeepTheirContents) {
  const ReuseScope outer;
  std::unique_ptr<Dense> kept;
  const char* kept_block = nullptr;
  {
    const ReuseScope inner;
    kept = scratch(512);
    std::memset(kept->buffer()->data(), 0x3C, 512);
    kept_block = storage(*kept);
    auto gone = scratch(256);
  }
  for (int round = 0; round < 2; ++round) {
    const ReuseScope next;
    auto a = scratch(512);
    auto b = scratch(512);
    EXPECT_NE(storage(*a), kept_block);
    EXPECT_NE(storage(*b), kept_block);
    std::memset(a->buffer()->data(), 0x55, 512);
    std::memset(b->buffer()->data(), 0x66, 512);
  }
  auto from_outer = scratch(512);
  EXPECT_NE(storage(*from_outer), kept_block);
  for (uint32_t i = 0; i < 512; ++i) {
    ASSERT_EQ(kept->data<uint8_t>()[i], 0x3C) << i;
  }
  kept.reset();
}

// A tensor handed to another thread gives its storage back to the pool of
// the scope it came from, whose thread takes and gives back blocks all the
// while: in a child forked meanwhile, whose pool that thread held at the
// fork, the tensor goes all the same.
TEST(ReuseScope, AForkedChildDropsATensorOfAParentThreadsScope) {
  if (const char* why = lumeq::testing::fork_while_busy_unsupported()) GTEST_SKIP() << why;
  std::shared_ptr<Dense> handed;
  std::atomic<bool> ready{false};
  lumeq::testing::ForkPlan plan;
  plan.children = 200;
  plan.threads = 1;
  plan.busy = [&](int, const std::atomic<bool>& stop) {
    const ReuseScope scope;
    handed = scratch(64);
    ready = true;
    while (!stop) {
      scratch(64);
    }
  };
  plan.ready = [&] { return ready.load(); };
  plan.child = [&] {
    handed.reset();
    return 0;
  };
  const auto counts = lumeq::testing::fork_while_busy(plan);
  EXPECT_EQ(counts.ended, (std::map<int, int>{{0, plan.children}})) << counts.hung() << " hung";
}

}  // namespace
