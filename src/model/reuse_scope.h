#pragma once

#include <cstddef>
#include <memory>

namespace lumeq {

class ReusePool;

// While a ReuseScope is open on a thread, the storage of the tensors that
// thread makes for overwrite comes from the scope's free list, and goes back
// to it when the tensor is destroyed: a batch run allocates its working
// buffers about once per thread, not once per sample and operation. Storage
// is never handed out again while a tensor still holds it; a tensor that
// outlives the scope (a result, a kept state) frees its storage as usual when
// it goes. Scopes nest: the innermost one serves its thread until it closes.
class ReuseScope {
 public:
  ReuseScope();
  ~ReuseScope();
  ReuseScope(const ReuseScope&) = delete;
  ReuseScope& operator=(const ReuseScope&) = delete;

 private:
  std::shared_ptr<ReusePool> pool_;
  std::shared_ptr<ReusePool> outer_;
};

// Storage of `size` bytes, unset, and the pool it returns to (null outside
// a scope); release_storage gives it back.
struct ReusableStorage {
  char* data;
  std::shared_ptr<ReusePool> pool;
};
ReusableStorage acquire_storage(size_t size);
void release_storage(char* data, size_t size, const std::shared_ptr<ReusePool>& pool);

}  // namespace lumeq
