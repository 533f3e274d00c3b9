#include "engine/ops/packed_weights.h"

#include <atomic>

#include "engine/ops/pack_cache.h"

namespace lumeq {
namespace ops {
namespace {

std::atomic<uint64_t> next_run{1};
thread_local uint64_t current_run = 0;

}  // namespace

PackedWeights::PackedWeights() : slots_(std::make_unique<Slots>()) {}
PackedWeights::~PackedWeights() = default;

UnchangedWeights::UnchangedWeights() : id_(next_run.fetch_add(1, std::memory_order_relaxed)) {}

UnchangedWeights::Entry::Entry(const UnchangedWeights& run) : outer_(current_run) {
  current_run = run.id_;
}

UnchangedWeights::Entry::~Entry() { current_run = outer_; }

uint64_t UnchangedWeights::current() { return current_run; }

}  // namespace ops
}  // namespace lumeq
