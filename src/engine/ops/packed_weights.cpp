#include "engine/ops/packed_weights.h"

#include <atomic>

#include "engine/ops/pack_cache.h"

namespace lumeq {
namespace ops {
namespace {

std::atomic<uint64_t> next_run{1};
thread_local uint64_t current_run = 0;

std::atomic<uint64_t> next_owner{1};

// The thread's memos, all of the run `run`.
struct ThreadMemos {
  uint64_t run = 0;
  std::vector<std::pair<uint64_t, RunMemo>> memos;
};
thread_local ThreadMemos thread_memos;

}  // namespace

namespace run_memo {

uint64_t new_owner() { return next_owner.fetch_add(1, std::memory_order_relaxed); }

const RunMemo* find(uint64_t owner) {
  if (current_run == 0 || thread_memos.run != current_run) {
    return nullptr;
  }
  for (const auto& [id, memo] : thread_memos.memos) {
    if (id == owner) {
      return &memo;
    }
  }
  return nullptr;
}

void keep(uint64_t owner, RunMemo memo) {
  if (current_run == 0) {
    return;
  }
  if (thread_memos.run != current_run) {
    thread_memos.memos.clear();
    thread_memos.run = current_run;
  }
  // A count of this thread's own, so that taking the value shares no line
  // with the other threads.
  if (memo.value) {
    const void* value = memo.value.get();
    memo.value = std::shared_ptr<const void>(value, [held = std::move(memo.value)](const void*) {});
  }
  for (auto& [id, kept] : thread_memos.memos) {
    if (id == owner) {
      kept = std::move(memo);
      return;
    }
  }
  thread_memos.memos.emplace_back(owner, std::move(memo));
}

}  // namespace run_memo

PackedWeights::PackedWeights() : slots_(std::make_unique<Slots>()) {}
PackedWeights::~PackedWeights() = default;

UnchangedWeights::UnchangedWeights() : id_(next_run.fetch_add(1, std::memory_order_relaxed)) {}

UnchangedWeights::Entry::Entry(const UnchangedWeights& run) : outer_(current_run) {
  current_run = run.id_;
}

UnchangedWeights::Entry::~Entry() {
  // What the run's memos hold may go once the run is over.
  if (thread_memos.run == current_run) {
    thread_memos.memos.clear();
    thread_memos.run = 0;
  }
  current_run = outer_;
}

uint64_t UnchangedWeights::current() { return current_run; }

}  // namespace ops
}  // namespace lumeq
