// The cache of packed weight forms across runs of unchanged weights: what a
// thread remembers within a run, and what it lets go after.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "engine/ops/pack_cache.h"

namespace lumeq {
namespace ops {
namespace {

// A packed form: the sum of the bytes it was made from.
struct Packs {
  PackCache<int> cache;
  int made = 0;
  std::shared_ptr<const int> get(const std::vector<int8_t>& bytes, std::vector<int64_t> layout = {1}) {
    return cache.get(std::move(layout), bytes.data(), bytes.size(), [&] {
      ++made;
      int sum = 0;
      for (int8_t b : bytes) sum += b;
      return sum;
    });
  }
};

TEST(PackCache, ARunTrustsWhatItFoundAndTheNextRunLooksAgain) {
  Packs packs;
  std::vector<int8_t> weights = {1, 2, 3};
  std::weak_ptr<const int> first;
  {
    const UnchangedWeights run;
    const UnchangedWeights::Entry inside(run);
    first = packs.get(weights);
    EXPECT_EQ(*packs.get(weights), 6);
    EXPECT_EQ(packs.get(weights).get(), first.lock().get());
    EXPECT_EQ(*packs.get(weights, {2}), 6);  // another layout is another form
    EXPECT_EQ(packs.made, 2);
  }
  weights[0] = 10;  // written in place between two runs
  {
    const UnchangedWeights run;
    const UnchangedWeights::Entry inside(run);
    EXPECT_EQ(*packs.get(weights), 15);
    EXPECT_EQ(*packs.get(weights), 15);
    EXPECT_EQ(packs.made, 3);
  }
  // The thread kept nothing of the first run: the replaced form is gone.
  EXPECT_TRUE(first.expired());
  weights[1] = 20;  // outside any run every call compares
  EXPECT_EQ(*packs.get(weights), 33);
}

// Threads of one run each find the same form, made once.
TEST(PackCache, ThreadsOfARunShareOneForm) {
  Packs packs;
  const std::vector<int8_t> weights(64, 1);
  const UnchangedWeights run;
  std::vector<const int*> seen(8);
  std::vector<std::thread> threads;
  {
    const UnchangedWeights::Entry inside(run);
    packs.get(weights);
  }
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      const UnchangedWeights::Entry inside(run);
      for (int i = 0; i < 100; ++i) seen[t] = packs.get(weights).get();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const int* form : seen) EXPECT_EQ(form, seen[0]);
  EXPECT_EQ(*seen[0], 64);
  EXPECT_EQ(packs.made, 1);
}

}  // namespace
}  // namespace ops
}  // namespace lumeq
