/*
 * `EventList` implements `lumeq::Sparse` as a plain vector of events, each with its coordinates
 * and one int8 value, and it has no byte buffer. `begin()` returns an `Iter` that walks the vector
 * by index. `coords`, `bytes` and `unravel` all read the event at that index.
 */
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "model/dense.h"

// A minimal event tensor: a list of (coordinates, int8 value) events.
class EventList final : public lumeq::Sparse {
 public:
  struct Event {
    std::vector<uint32_t> coords;
    int8_t value;
  };

  // The shape is not checked against the events here; events outside it reach whatever consumes
  // the iterator.
  EventList(lumeq::Shape shape, std::vector<Event> events) : shape_(shape), events_(std::move(events)) {}

  lumeq::TensorType type() const override { return lumeq::TensorType::int8; }
  uint64_t size() const override { return events_.size(); }
  lumeq::Shape dimensions() const override { return shape_; }
  Buffer* buffer() override { return nullptr; }
  const Buffer* buffer() const override { return nullptr; }

  std::shared_ptr<lumeq::sparse::Iterator> begin() const override {
    // `Iter` keeps a reference to `events_`, so it must not outlive this `EventList`.
    return std::make_shared<Iter>(events_);
  }

 private:
  class Iter final : public lumeq::sparse::Iterator {
   public:
    explicit Iter(const std::vector<Event>& events) : events_(events) {}
    std::vector<uint32_t> coords() const override { return events_[i_].coords; }
    const char* bytes() const override { return reinterpret_cast<const char*>(&events_[i_].value); }
    // The flat index is the dot product of coordinates and strides. For example, coordinates (1,
    // 2) with row-major strides (3, 1) give 1*3 + 2*1 = 5.
    uint64_t unravel(const std::vector<uint32_t>& strides) const override {
      uint64_t index = 0;
      for (size_t d = 0; d < strides.size(); ++d) index += uint64_t{events_[i_].coords[d]} * strides[d];
      return index;
    }
    void next() override { ++i_; }
    bool end() const override { return i_ >= events_.size(); }

   private:
    const std::vector<Event>& events_;
    size_t i_ = 0;
  };

  lumeq::Shape shape_;
  std::vector<Event> events_;
};
