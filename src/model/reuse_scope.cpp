#include "model/reuse_scope.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A block waiting in a free list is poisoned, so that a read through a
// tensor already destroyed is still caught as it would be after free().
#define LUMEQ_PARK(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define LUMEQ_UNPARK(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define LUMEQ_PARK(block, size) ((void)(block), (void)(size))
#define LUMEQ_UNPARK(block, size) ((void)(block), (void)(size))
#endif

namespace lumeq {

// Free blocks by exact byte size. A block can come back from another thread
// (a tensor handed across, or destroyed after its scope), hence the lock.
class ReusePool {
 public:
  char* take(size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = free_.find(size);
    if (found == free_.end() || found->second.empty()) {
      return nullptr;
    }
    char* block = found->second.back();
    found->second.pop_back();
    LUMEQ_UNPARK(block, size);
    return block;
  }

  void give_back(char* block, size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (open_) {
        LUMEQ_PARK(block, size);
        free_[size].push_back(block);
        return;
      }
    }
    std::free(block);
  }

  // After closing, blocks that come back are freed at once.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    for (auto& [size, blocks] : free_) {
      for (char* block : blocks) {
        LUMEQ_UNPARK(block, size);
        std::free(block);
      }
    }
    free_.clear();
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
  std::unordered_map<size_t, std::vector<char*>> free_;
};

namespace {

thread_local std::shared_ptr<ReusePool> current_pool;

}  // namespace

ReuseScope::ReuseScope() : pool_(std::make_shared<ReusePool>()), outer_(std::move(current_pool)) {
  current_pool = pool_;
}

ReuseScope::~ReuseScope() {
  current_pool = std::move(outer_);
  pool_->close();
}

ReusableStorage acquire_storage(size_t size) {
  const size_t bytes = size ? size : 1;
  char* data = current_pool ? current_pool->take(bytes) : nullptr;
  if (!data) {
    data = static_cast<char*>(std::malloc(bytes));
    if (!data) {
      throw std::bad_alloc();
    }
  }
  return {data, current_pool};
}

void release_storage(char* data, size_t size, const std::shared_ptr<ReusePool>& pool) {
  if (pool) {
    pool->give_back(data, size ? size : 1);
  } else {
    std::free(data);
  }
}

}  // namespace lumeq
