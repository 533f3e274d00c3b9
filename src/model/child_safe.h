// State shared by threads that a process made by fork() finds usable,
// whatever the threads of its parent were doing with it at the fork.
//
// fork() copies the memory of the process but only the thread that called
// it. A lock that another thread held at that moment stays held in the
// child, where no thread will ever release it, and what it guarded may be
// half-written. Every lock that a thread may hold in the library (an
// inference, a mapping, a power thread, a discovery) is a ChildSafeMutex,
// or belongs to something a child replaces whole as it finds it made in
// another process (the thread pool), or names its holder by a number no
// thread of an ancestor has (the mapping gate), so that the child's own
// call runs (or is refused) instead of waiting for good. A process is told
// from its ancestors by process_number() (process_number.h), which works in
// a child made by fork() and equally in one made by _Fork() or the raw
// system call, which run no fork handlers; each mutex compares it with the
// number it was last checked under when it is next locked, so that nothing
// needs to know the mutexes that exist.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace lumeq {

// How many fork() calls lie between the process that loaded the library
// and this one: 0 there, one more in each child. Never decreases in a
// process, and differs between a process and any of its descendants made
// by fork() (not those made by _Fork() or the raw system call, which run
// no fork handlers: process_number() tells those apart).
uint64_t fork_generation();

// Tests only: run, when set, by a thread that takes over a mutex held at the
// fork, between making it afresh and locking it, so that a test can fork
// inside that window. Read on that path alone, once per mutex and process.
extern std::atomic<void (*)()> take_over_pause;

// A mutex that a process forked while a thread of its parent held it makes
// afresh as it is first locked there. Locked in a child where no thread
// held it at the fork, it is the same mutex.
class ChildSafeMutex {
 public:
  constexpr ChildSafeMutex() = default;
  ChildSafeMutex(const ChildSafeMutex&) = delete;
  ChildSafeMutex& operator=(const ChildSafeMutex&) = delete;

  // Locks; true when a thread of an ancestor process held the mutex, or was
  // taking it over, at a fork between it and this process (once, to the
  // first caller in the process that finds it so).
  [[nodiscard]] bool lock();
  void unlock() { mutex_.unlock(); }

 private:
  // Locks a mutex not yet checked under `now`.
  bool take_over(uint64_t now);

  std::mutex mutex_;
  // The fork generation under which mutex_ is known to be a working lock,
  // shifted by one; its lowest bit set while a thread of that generation
  // takes the mutex over from an earlier one.
  std::atomic<uint64_t> checked_{0};
};

// A T kept across calls and shared by threads, behind a ChildSafeMutex. In
// a process forked while a thread of its parent held the lock, the value
// that thread may have left half-written is replaced by a fresh T() without
// being destroyed (which could read what is half-written): its memory is
// lost to the child.
template <class T>
class ChildSafe {
 public:
  // The value, locked while this lives.
  class Locked {
   public:
    explicit Locked(ChildSafe& owner) : owner_(owner) {
      if (owner_.mutex_.lock()) new (&owner_.value_) T();
    }
    ~Locked() { owner_.mutex_.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    T& operator*() const { return owner_.value_; }
    T* operator->() const { return &owner_.value_; }

   private:
    ChildSafe& owner_;
  };

  Locked lock() { return Locked(*this); }

 private:
  ChildSafeMutex mutex_;
  T value_{};
};

// Runs `destroy(object)` as the process exits, where the destructor of a
// function's static made now would run: before what was registered
// earlier, after what is registered later.
void destroy_at_exit(void (*destroy)(void*), void* object);

// A T made by the first caller that needs it and kept for the life of the
// process, as a function's static would be; but where a process forked
// while a thread of its parent made that static would wait for that thread
// for good, this one makes its own. A make that throws keeps nothing, and
// the next caller makes it again. Destroyed at exit as a static made when
// the making ended would be, so it must itself live until exit (at
// namespace scope, or a function's static, which this constant-initialised,
// trivially destroyed class makes without a lock).
template <class T>
class ChildSafeOnce {
 public:
  constexpr ChildSafeOnce() = default;
  ChildSafeOnce(const ChildSafeOnce&) = delete;
  ChildSafeOnce& operator=(const ChildSafeOnce&) = delete;

  // The value; `make()` returns it when there is none yet.
  template <class Make>
  const T& get(Make make) {
    if (const T* made = made_.load(std::memory_order_acquire)) return *made;
    // What a thread of the parent was making is local to that thread: a
    // child that takes the mutex over only makes the value again.
    static_cast<void>(making_.lock());
    const Unlock unlock{making_};
    if (const T* made = made_.load(std::memory_order_acquire)) return *made;
    auto fresh = std::make_unique<T>(make());
    destroy_at_exit(&destroy, this);
    made_.store(fresh.get(), std::memory_order_release);
    return *fresh.release();
  }

 private:
  struct Unlock {
    ChildSafeMutex& mutex;
    ~Unlock() { mutex.unlock(); }
  };
  static void destroy(void* self) { delete static_cast<ChildSafeOnce*>(self)->made_.exchange(nullptr); }

  ChildSafeMutex making_;
  std::atomic<T*> made_{nullptr};
};

}  // namespace lumeq
