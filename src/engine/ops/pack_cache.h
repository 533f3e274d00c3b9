// The slots of PackedWeights: one cache per kind of packed layout. Internal
// header.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "engine/ops/event_conv.h"
#include "engine/ops/gather_conv.h"
#include "engine/ops/packed_weights.h"
#include "model/child_safe.h"

namespace lumeq {
namespace ops {

// What one thread found valid in the current UnchangedWeights run for one
// cache, so that its later calls in the run take it without a lock and
// without touching a count the other threads share: weights do not change
// during a run, so neither does what was found. Kept until the thread's
// entry into the run ends.
struct RunMemo {
  std::vector<int64_t> layout;
  const void* source = nullptr;
  size_t size = 0;
  std::shared_ptr<const void> value;  // counted for this thread alone
};

namespace run_memo {

// A number naming one cache for as long as the process runs.
uint64_t new_owner();
// The memo this thread kept for `owner` in its current run; null when none
// or outside any run.
const RunMemo* find(uint64_t owner);
// Keeps `memo` for `owner` in the thread's current run (nothing outside a
// run); its value is held through a count of this thread's own.
void keep(uint64_t owner, RunMemo memo);

}  // namespace run_memo

// One packed form and what it was made from: `layout` (the numbers that fix
// how the weights are read: geometry, dimensions, strides) and the weights'
// bytes. get() hands out the kept form while both match, else makes, keeps
// and hands out a new one. Inside an UnchangedWeights run, bytes found equal
// once at the same address are not compared again in that run, and a
// thread's later calls in the run read its RunMemo. The lock guards only the
// pointer: a thread that holds a form keeps it alive while another replaces
// it.
template <class Packed>
class PackCache {
 public:
  template <class Make>
  std::shared_ptr<const Packed> get(std::vector<int64_t> layout, const void* bytes, size_t size,
                                    Make make) {
    const uint64_t run = UnchangedWeights::current();
    if (const RunMemo* memo = run_memo::find(id_)) {
      if (memo->source == bytes && memo->size == size && memo->layout == layout) {
        return std::static_pointer_cast<const Packed>(memo->value);
      }
    }
    const std::shared_ptr<const Entry> entry = *entry_.lock();
    if (entry && entry->layout == layout && entry->bytes.size() == size) {
      const bool same_source = entry->source == bytes;
      if (run != 0 && same_source && entry->checked_in.load(std::memory_order_relaxed) == run) {
        return remembered(entry, std::move(layout));
      }
      if (size == 0 || std::memcmp(entry->bytes.data(), bytes, size) == 0) {
        if (same_source) {
          entry->checked_in.store(run, std::memory_order_relaxed);
          return remembered(entry, std::move(layout));
        }
        return std::shared_ptr<const Packed>(entry, &entry->packed);
      }
    }
    const auto* first = static_cast<const uint8_t*>(bytes);
    auto fresh = std::make_shared<const Entry>(std::move(layout), bytes,
                                               std::vector<uint8_t>(first, first + size), make(), run);
    *entry_.lock() = fresh;
    return std::shared_ptr<const Packed>(fresh, &fresh->packed);
  }

 private:
  struct Entry {
    Entry(std::vector<int64_t> l, const void* s, std::vector<uint8_t> b, Packed p, uint64_t run)
        : layout(std::move(l)), source(s), bytes(std::move(b)), packed(std::move(p)), checked_in(run) {}
    std::vector<int64_t> layout;
    const void* source;  // where the bytes were read
    std::vector<uint8_t> bytes;
    Packed packed;
    // The last run in which `source` was found to hold `bytes` (0: none).
    mutable std::atomic<uint64_t> checked_in;
  };
  // The entry's form, noted in the thread's memo when a run is open.
  std::shared_ptr<const Packed> remembered(const std::shared_ptr<const Entry>& entry, std::vector<int64_t> layout) {
    std::shared_ptr<const Packed> packed(entry, &entry->packed);
    run_memo::keep(id_, {std::move(layout), entry->source, entry->bytes.size(), packed});
    return packed;
  }

  const uint64_t id_ = run_memo::new_owner();
  // A process forked while a thread held the lock finds no entry (that
  // thread may have been replacing it) and packs afresh.
  ChildSafe<std::shared_ptr<const Entry>> entry_;
};

// Depthwise weights by window offset, widened, and their low halves (see
// pair_conv::DepthwiseJob).
struct DepthwiseFilters {
  std::vector<int32_t> weights;
  std::vector<int32_t> low;
};

struct PackedWeights::Slots {
  PackCache<gather_conv::PackedFilters> gather;
  PackCache<event_conv::Filters> event;
  PackCache<DepthwiseFilters> depthwise;
};

// What a gather_conv::PackedFilters depends on besides the weight values.
inline std::vector<int64_t> gather_layout(const gather_conv::Geometry& g, int64_t filters) {
  return {g.channels, g.kernel_x, g.kernel_y, g.stride_y, filters};
}

// The packed form `make()` builds from `count` weight bytes: kept in the
// `slot` of `packs` between calls, or built for this call alone when
// `packs` is null.
template <class Packed, class Make>
std::shared_ptr<const Packed> packed_once(PackedWeights* packs,
                                          PackCache<Packed> PackedWeights::Slots::*slot,
                                          std::vector<int64_t> layout, const int8_t* bytes,
                                          uint64_t count, Make make) {
  if (packs == nullptr) return std::make_shared<const Packed>(make());
  return (packs->slots().*slot).get(std::move(layout), bytes, static_cast<size_t>(count), make);
}

}  // namespace ops
}  // namespace lumeq
