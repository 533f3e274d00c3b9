// Working memory of the kernels (padded images, accumulators, tables made
// for one call), kept by each thread between calls: a batch of samples
// allocates it about once per thread, not once per sample and operation.
#pragma once

#include <cstddef>

namespace lumeq {
namespace ops {

namespace scratch {

// `bytes` of unset memory, aligned to a cache line, from the calling
// thread's blocks; `*block` names it for give_back. A block is never handed
// out twice while taken, nor to another thread. A free block of the thread
// large enough serves; else the largest free one grows to the request, so
// that blocks settle at the largest requests of the work.
void* take(size_t bytes, size_t* block);
// Back to the thread that took it. The thread keeps its blocks up to
// kKeptBytes in all and frees the rest; free blocks are poisoned under
// AddressSanitizer.
void give_back(size_t block);

constexpr size_t kKeptBytes = size_t{64} << 20;

// What the calling thread holds: its blocks and their total size.
struct Holding {
  size_t blocks;
  size_t bytes;
};
Holding holding();

}  // namespace scratch

// `count` unset values of T (a trivial type) for the length of a scope, on
// the thread that made them.
template <class T>
class Scratch {
 public:
  explicit Scratch(size_t count)
      : data_(static_cast<T*>(scratch::take(count * sizeof(T), &block_))), size_(count) {}
  ~Scratch() { scratch::give_back(block_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  T* data() const { return data_; }
  size_t size() const { return size_; }
  T& operator[](size_t i) const { return data_[i]; }
  T* begin() const { return data_; }
  T* end() const { return data_ + size_; }

 private:
  size_t block_;
  T* data_;
  size_t size_;
};

}  // namespace ops
}  // namespace lumeq
