/*
 * Moves the gate from waiting to open to closed under one mutex. wouldOpen reads only atomics, so
 * an operation can ask without locking; nothing returns the state to waiting, so a gate serves one
 * mount.
 */
#include "fusehost/notify_gate.h"

#include <windows.h>

namespace parlin::fusehost {

void NotifyGate::mounted(abi::fuse *instance) {
  std::lock_guard lock(mutex_);
  instance_ = instance;
  initThread_ = ::GetCurrentThreadId();
}

bool NotifyGate::wouldOpen() const {
  return state_.load(std::memory_order_acquire) == State::kWaiting &&
         ::GetCurrentThreadId() != initThread_.load();
}

void NotifyGate::open() {
  std::lock_guard lock(mutex_);
  // Only a waiting gate opens: on a closed one the exchange fails.
  State waiting = State::kWaiting;
  if (instance_)
    state_.compare_exchange_strong(waiting, State::kOpen);
}

void NotifyGate::close() {
  std::lock_guard lock(mutex_);
  state_ = State::kClosed;
}

void NotifyGate::unmounted() {
  std::lock_guard lock(mutex_);
  state_ = State::kClosed;
  instance_ = nullptr;
}

abi::fuse *NotifyGate::instance() {
  std::lock_guard lock(mutex_);
  return instance_;
}

} // namespace parlin::fusehost
