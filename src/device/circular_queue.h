// A fixed-capacity ring that keeps the newest elements.
#pragma once

#include <cstddef>
#include <vector>

namespace lumeq {

template <typename T>
class CircularQueue {
 public:
  explicit CircularQueue(size_t capacity) : buffer_(capacity), last_(capacity - 1) {}

  // Stores `value`; when full the oldest element is overwritten.
  void push(const T& value) {
    buffer_[write_] = value;
    if (full_) read_ = advance(read_);
    write_ = advance(write_);
    full_ = write_ == read_;
  }

  // The stored elements, oldest first; empties the ring when `clear`.
  std::vector<T> get(bool clear) {
    std::vector<T> out;
    if (full_ || write_ != read_) {
      size_t i = read_;
      do {
        out.push_back(buffer_[i]);
        i = advance(i);
      } while (i != write_);
    }
    if (clear) {
      read_ = write_ = 0;
      full_ = false;
    }
    return out;
  }

  bool empty() const { return !full_ && write_ == read_; }

 private:
  size_t advance(size_t i) const { return i == last_ ? 0 : i + 1; }

  std::vector<T> buffer_;
  size_t write_ = 0;
  size_t read_ = 0;
  size_t last_;
  bool full_ = false;
};

}  // namespace lumeq
