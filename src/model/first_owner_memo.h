// A value found once for the first object it was looked up in, read back
// by any thread without a lock afterwards (VariableRef, ParamRef).
#pragma once

#include <atomic>

namespace lumeq {

template <class Owner, class Value>
class FirstOwnerMemo {
 public:
  FirstOwnerMemo() = default;
  // A copy starts afresh: the owner of the original is not the copy's.
  FirstOwnerMemo(const FirstOwnerMemo&) {}
  FirstOwnerMemo& operator=(const FirstOwnerMemo&) = delete;

  // The value kept for `owner`, or null when it was kept for another one or
  // not yet.
  const Value* find(const Owner* owner) const {
    return owner_.load(std::memory_order_acquire) == owner ? &value_ : nullptr;
  }
  bool kept() const { return owner_.load(std::memory_order_acquire) != nullptr; }
  // Keeps `value` for `owner` unless some thread claimed the memo first.
  void keep(const Owner* owner, const Value& value) const {
    bool unclaimed = false;
    if (claimed_.compare_exchange_strong(unclaimed, true, std::memory_order_relaxed)) {
      value_ = value;  // written once, by the claiming thread, before the owner is published
      owner_.store(owner, std::memory_order_release);
    }
  }

 private:
  mutable Value value_{};
  mutable std::atomic<const Owner*> owner_{nullptr};
  mutable std::atomic<bool> claimed_{false};
};

}  // namespace lumeq
