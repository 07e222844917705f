// Win32's slim locks: under Wine, std::mutex and std::condition_variable cost tens to hundreds
// of microseconds per hand-off, these a few.
#pragma once

#include <windows.h>

namespace parlin::standin::internal {

// Not recursive: a thread that locks it again while holding it waits for itself. Copying is ruled
// out because waiters depend on the lock's address.
class SlimLock {
public:
  SlimLock() = default;
  SlimLock(const SlimLock &) = delete;
  SlimLock &operator=(const SlimLock &) = delete;
  void lock() { ::AcquireSRWLockExclusive(&lock_); }
  void unlock() { ::ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK *native() { return &lock_; }

private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class Held {
public:
  explicit Held(SlimLock &lock) : lock_(lock) { lock_.lock(); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  // Unlocks only if still held, so a scope may call unlock early, as the service thread does
  // before it emits its event.
  ~Held() {
    if (locked_)
      lock_.unlock();
  }
  void unlock() {
    lock_.unlock();
    locked_ = false;
  }
  void lock() {
    lock_.lock();
    locked_ = true;
  }
  SlimLock &lock_ref() { return lock_; }

private:
  SlimLock &lock_;
  bool locked_ = true;
};

class Signal {
public:
  Signal() = default;
  Signal(const Signal &) = delete;
  Signal &operator=(const Signal &) = delete;
  template <typename Pred> void Wait(Held &held, Pred ready) {
    // Tested again after each wake, since a wake can be spurious or another thread may have got
    // there first. The sleep gives up the lock and retakes it before returning, so ready always
    // runs under the lock.
    while (!ready())
      ::SleepConditionVariableSRW(&cv_, held.lock_ref().native(), INFINITE, 0);
  }
  void WakeOne() { ::WakeConditionVariable(&cv_); }
  void WakeAll() { ::WakeAllConditionVariable(&cv_); }
  CONDITION_VARIABLE *native() { return &cv_; }

private:
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

} // namespace parlin::standin::internal
