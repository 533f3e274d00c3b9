#include "python/deferred_members.h"

#include <utility>

namespace lumeq {
namespace python {
namespace {

// Only the module body, under the interpreter lock, makes one.
DeferredMembers* current = nullptr;

}  // namespace

DeferredMembers::DeferredMembers() : previous_(current) { current = this; }

DeferredMembers::~DeferredMembers() { current = previous_; }

void DeferredMembers::define_all() {
  // A definition may hand over further ones; they run in turn.
  for (size_t i = 0; i < pending_.size(); ++i) {
    std::function<void()> define = std::move(pending_[i]);
    define();
  }
  pending_.clear();
}

void define_later(std::function<void()> define) {
  if (current == nullptr) {
    define();
    return;
  }
  current->pending_.push_back(std::move(define));
}

}  // namespace python
}  // namespace lumeq
