/*
 * Reads back the events of the three DMA event kinds: CNP, FNP and HRC. Each kind has an iterator
 * over the raw event buffer. EventIterator keeps a cursor at the current 8-byte event and a value
 * pointer a fixed byte offset into it, and moves both together. Each subclass decodes its own
 * coordinates and linear index from the event's 16-bit halves or first word. It panics when a
 * decoded position lies outside the tensor's shape. Each begin() of a DmaEvents subclass hands out
 * a fresh iterator of the matching kind, positioned at the first event.
 */
#include "device/dma_events.h"

#include <algorithm>
#include <cstring>

#include "model/helpers.h"

namespace lumeq {

namespace {

// Two 32-bit words per event; the value offsets 6 (CNP, HRC) and 4 (FNP) passed below are byte
// positions inside one event.
constexpr size_t kEventBytes = 8;
constexpr uint64_t kMaxShapeSize = 4294967295ULL;
constexpr uint32_t kFnpIndexMask = 0x3FFFF;

uint64_t checked_shape_size(const Shape& shape) {
  // A 128-bit product keeps a few 32-bit dimensions exact before the limit check, e.g. (65536,
  // 65536, 2) gives 2^33 and panics instead of wrapping.
  unsigned __int128 product = 1;
  for (uint32_t d : shape) product *= d;
  if (product > kMaxShapeSize) {
    // The message shows at most UINT64_MAX when the product is even larger.
    const auto shown = product > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(product);
    panic("Tensor shape size %lu exceeds maximum shape size (%u)", static_cast<unsigned long>(shown),
          static_cast<unsigned>(kMaxShapeSize));
  }
  return static_cast<uint64_t>(product);
}

// The walk shared by the three kinds; each kind reads its own coordinates.
class EventIterator : public sparse::Iterator {
 public:
  EventIterator(const DmaEvents& events, size_t value_offset)
      : at_(events.buffer()->data()),
        end_(at_ + events.buffer()->size() / kEventBytes * kEventBytes),
        value_(at_ != nullptr ? at_ + value_offset : nullptr),
        max_index_(checked_shape_size(events.dimensions()) - 1),
        shape_(events.dimensions()) {}

  const char* bytes() const override { return value_; }
  void next() override {
    at_ += kEventBytes;
    value_ += kEventBytes;
  }
  bool end() const override { return at_ >= end_; }

 protected:
  // memcpy reads the i-th 32-bit word of the current event without alignment or aliasing concerns,
  // in host byte order.
  uint32_t word(size_t i) const {
    uint32_t w;
    std::memcpy(&w, at_ + 4 * i, 4);
    return w;
  }
  // Half i is 16 bits at byte 2*i: halves 0 and 1 lie in word 0, halves 2 and 3 in word 1.
  uint32_t half(size_t i) const {
    uint16_t h;
    std::memcpy(&h, at_ + 2 * i, 2);
    return h;
  }
  // A stride that is not given counts as 0, so its coordinate adds nothing to the index.
  static uint32_t stride(const std::vector<uint32_t>& strides, size_t i) {
    return i < strides.size() ? strides[i] : 0;
  }
  [[noreturn]] void out_of_range(const char* kind, uint32_t c0, uint32_t c1, uint32_t c2) const {
    // Reads shape_[0..2], so the shape must have at least three dimensions.
    panic("%s: coordinates (%d, %d, %d) are out-of-range: Shape is (%d, %d, %d)", kind, static_cast<int>(c0),
          static_cast<int>(c1), static_cast<int>(c2), static_cast<int>(shape_[0]), static_cast<int>(shape_[1]),
          static_cast<int>(shape_[2]));
  }

  const char* at_;
  const char* end_;
  const char* value_;
  uint64_t max_index_;
  Shape shape_;
};

class CnpIterator final : public EventIterator {
 public:
  explicit CnpIterator(const DmaEvents& events) : EventIterator(events, 6) {}

  std::vector<uint32_t> coords() const override {
    const uint32_t x = half(0), y = half(1), f = half(2);
    if (x > shape_[0] - 1 || y > shape_[1] - 1 || f > shape_[2] - 1) out_of_range("CNP", x, y, f);
    return {x, y, f};
  }
  uint64_t unravel(const std::vector<uint32_t>& strides) const override {
    if (strides.empty()) return 0;
    // The event has four halves; a fourth stride pairs with the value half.
    const size_t used = std::min<size_t>(strides.size(), 4);
    uint64_t index = 0;
    // Each product is cut to 32 bits before the 64-bit sum, e.g. halves (2, 3, 1) with strides
    // (12, 4, 1) give 24 + 12 + 1 = 37.
    for (size_t i = 0; i < used; ++i) index += static_cast<uint32_t>(half(i) * strides[i]);
    if (index > max_index_) out_of_range("CNP", half(0), half(1), half(2));
    return index;
  }
};

class HrcIterator final : public EventIterator {
 public:
  explicit HrcIterator(const DmaEvents& events) : EventIterator(events, 6) {}

  std::vector<uint32_t> coords() const override {
    // HRC word 0 has its halves swapped: dimension 0 comes from half 1 and dimension 1 from half
    // 0.
    const uint32_t c0 = half(1), c1 = half(0), c2 = half(2);
    if (c0 >= shape_[0] || c1 >= shape_[1] || c2 >= shape_[2]) out_of_range("HRC", c0, c1, c2);
    return {c0, c1, c2};
  }
  uint64_t unravel(const std::vector<uint32_t>& strides) const override {
    // The first term is widened to 64 bits, so adding the three 32-bit products cannot wrap.
    const uint64_t index = uint64_t{static_cast<uint32_t>(half(1) * stride(strides, 0))} +
                           static_cast<uint32_t>(half(0) * stride(strides, 1)) +
                           static_cast<uint32_t>(half(2) * stride(strides, 2));
    if (index > max_index_) out_of_range("HRC", half(1), half(0), half(2));
    return index;
  }
};

class FnpIterator final : public EventIterator {
 public:
  explicit FnpIterator(const DmaEvents& events) : EventIterator(events, 4) {}

  // An FNP event carries only a linear index, given as the third coordinate with the first two
  // zero.
  std::vector<uint32_t> coords() const override { return {0, 0, checked_index()}; }
  uint64_t unravel(const std::vector<uint32_t>& strides) const override {
    const uint32_t f = checked_index();
    // The index is scaled by the last stride only; with no strides the result is 0.
    return strides.empty() ? 0 : static_cast<uint32_t>(f * strides.back());
  }

 private:
  uint32_t checked_index() const {
    // Only the low 18 bits of word 0 (the width of FC_F) form the index.
    const uint32_t f = word(0) & kFnpIndexMask;
    // The bound is the total element count minus one, not a single dimension.
    if (f > max_index_) {
      panic("FNP: filter coordinate %d exceeds maximum value %d.", static_cast<int>(f), static_cast<int>(max_index_));
    }
    return f;
  }
};

}  // namespace

std::shared_ptr<sparse::Iterator> DmaCnpEvents::begin() const {
  return std::make_shared<CnpIterator>(*this);
}

std::shared_ptr<sparse::Iterator> DmaFnpEvents::begin() const {
  return std::make_shared<FnpIterator>(*this);
}

std::shared_ptr<sparse::Iterator> DmaHrcEvents::begin() const {
  return std::make_shared<HrcIterator>(*this);
}

}  // namespace lumeq
