// The slots of PackedWeights: one cache per kind of packed layout. Internal
// header.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/ops/event_conv.h"
#include "engine/ops/gather_conv.h"
#include "engine/ops/packed_weights.h"

namespace lumeq {
namespace ops {

// One packed form and what it was made from: `layout` (the numbers that fix
// how the weights are read: geometry, dimensions, strides) and the weights'
// bytes. get() hands out the kept form while both match, else makes, keeps
// and hands out a new one. Inside an UnchangedWeights run, bytes found equal
// once at the same address are not compared again in that run. The lock
// guards only the pointer: a thread that holds a form keeps it alive while
// another replaces it.
template <class Packed>
class PackCache {
 public:
  template <class Make>
  std::shared_ptr<const Packed> get(std::vector<int64_t> layout, const void* bytes, size_t size,
                                    Make make) {
    std::shared_ptr<const Entry> entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entry = entry_;
    }
    const uint64_t run = UnchangedWeights::current();
    if (entry && entry->layout == layout && entry->bytes.size() == size) {
      const bool same_source = entry->source == bytes;
      if (run != 0 && same_source && entry->checked_in.load(std::memory_order_relaxed) == run) {
        return std::shared_ptr<const Packed>(entry, &entry->packed);
      }
      if (size == 0 || std::memcmp(entry->bytes.data(), bytes, size) == 0) {
        if (same_source) entry->checked_in.store(run, std::memory_order_relaxed);
        return std::shared_ptr<const Packed>(entry, &entry->packed);
      }
    }
    const auto* first = static_cast<const uint8_t*>(bytes);
    auto fresh = std::make_shared<const Entry>(std::move(layout), bytes,
                                               std::vector<uint8_t>(first, first + size), make(), run);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entry_ = fresh;
    }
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
  std::mutex mutex_;
  std::shared_ptr<const Entry> entry_;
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
