#include "engine/ops/scratch.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Free blocks are poisoned, and a taken one only over the bytes asked for,
// so that a read past the request or after give_back is still caught as it
// would be with a fresh allocation.
#define LUMEQ_POISON(data, size) ASAN_POISON_MEMORY_REGION(data, size)
#define LUMEQ_UNPOISON(data, size) ASAN_UNPOISON_MEMORY_REGION(data, size)
#else
#define LUMEQ_POISON(data, size) ((void)(data), (void)(size))
#define LUMEQ_UNPOISON(data, size) ((void)(data), (void)(size))
#endif

namespace lumeq {
namespace ops {
namespace scratch {
namespace {

constexpr size_t kAlignment = 64;

struct Block {
  char* data = nullptr;
  size_t capacity = 0;
  bool taken = false;
};

// The thread's blocks. A block's index names it while taken: slots are never
// removed, a freed one stays empty until it serves again.
class Arena {
 public:
  ~Arena() {
    for (Block& b : blocks_) {
      release(&b);
    }
  }

  void* take(size_t bytes, size_t* index) {
    const size_t size = bytes == 0 ? kAlignment : (bytes + kAlignment - 1) / kAlignment * kAlignment;
    size_t chosen = blocks_.size();
    for (size_t i = 0; i < blocks_.size(); ++i) {
      const Block& b = blocks_[i];
      if (b.taken) continue;
      if (chosen == blocks_.size()) {
        chosen = i;
        continue;
      }
      const Block& best = blocks_[chosen];
      // The smallest that fits; failing that, the largest, to grow.
      const bool fits = b.capacity >= size;
      const bool best_fits = best.capacity >= size;
      if (fits ? !best_fits || b.capacity < best.capacity : !best_fits && b.capacity > best.capacity) {
        chosen = i;
      }
    }
    if (chosen == blocks_.size()) {
      blocks_.emplace_back();
    }
    Block& b = blocks_[chosen];
    if (b.capacity < size) {
      release(&b);
      b.data = static_cast<char*>(std::aligned_alloc(kAlignment, size));
      if (!b.data) {
        throw std::bad_alloc();
      }
      b.capacity = size;
      kept_ += size;
      LUMEQ_POISON(b.data, size);
    }
    LUMEQ_UNPOISON(b.data, bytes);
    b.taken = true;
    *index = chosen;
#ifndef NDEBUG
    // Unset means unset: a kernel that reads before it writes sees garbage
    // in the debug build too.
    std::memset(b.data, 0xA5, bytes);
#endif
    return b.data;
  }

  void give_back(size_t index) {
    Block& b = blocks_[index];
    b.taken = false;
    if (kept_ > kKeptBytes) {
      release(&b);
      return;
    }
    LUMEQ_POISON(b.data, b.capacity);
  }

  Holding holding() const {
    Holding h{0, 0};
    for (const Block& b : blocks_) {
      h.blocks += b.capacity != 0;
      h.bytes += b.capacity;
    }
    return h;
  }

 private:
  void release(Block* b) {
    if (b->data) {
      LUMEQ_UNPOISON(b->data, b->capacity);
      std::free(b->data);
    }
    kept_ -= b->capacity;
    b->data = nullptr;
    b->capacity = 0;
  }

  std::vector<Block> blocks_;
  size_t kept_ = 0;
};

thread_local Arena arena;

}  // namespace

void* take(size_t bytes, size_t* block) { return arena.take(bytes, block); }

void give_back(size_t block) { arena.give_back(block); }

Holding holding() { return arena.holding(); }

}  // namespace scratch
}  // namespace ops
}  // namespace lumeq
