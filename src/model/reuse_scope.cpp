#include "model/reuse_scope.h"

#include <cstdlib>
#include <new>
#include <unordered_map>
#include <vector>

#include "model/child_safe.h"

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
    const auto lists = lists_.lock();
    const auto found = lists->free.find(size);
    if (found == lists->free.end() || found->second.empty()) {
      return nullptr;
    }
    char* block = found->second.back();
    found->second.pop_back();
    LUMEQ_UNPARK(block, size);
    return block;
  }

  void give_back(char* block, size_t size) {
    {
      const auto lists = lists_.lock();
      if (lists->open) {
        LUMEQ_PARK(block, size);
        lists->free[size].push_back(block);
        return;
      }
    }
    std::free(block);
  }

  // After closing, blocks that come back are freed at once.
  void close() {
    const auto lists = lists_.lock();
    lists->open = false;
    for (auto& [size, blocks] : lists->free) {
      for (char* block : blocks) {
        LUMEQ_UNPARK(block, size);
        std::free(block);
      }
    }
    lists->free.clear();
  }

 private:
  struct Lists {
    bool open = true;
    std::unordered_map<size_t, std::vector<char*>> free;
  };
  // A process forked while a thread of its parent held the lock finds no
  // free block, as the lists may be half-written.
  ChildSafe<Lists> lists_;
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
