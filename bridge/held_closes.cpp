#include "held_closes.h"

#include "quiet_thread.h"

#include <algorithm>
#include <utility>

namespace parlin::bridge {

HeldCloses::HeldCloses(SendFn send, SentFn sent) : send_(std::move(send)), sent_(std::move(sent)) {
  thread_ = StartQuietThread([this] { Run(); });
}

void HeldCloses::Hold(std::string request, std::string path) {
  std::unique_lock lock(mutex_);
  held_.push_back({std::move(request), std::move(path)});
  count_.store(held_.size(), std::memory_order_release);
  if (stopped_) {
    SendLocked(lock);
    return;
  }
  heldSinceLook_ = true;
  // While releases keep coming the thread looks every kHoldAtMost anyway: no wake-up for each.
  if (asleep_)
    wake_.notify_one();
}

void HeldCloses::SendAll() {
  if (count_.load(std::memory_order_acquire) == 0)
    return;
  std::unique_lock lock(mutex_);
  SendLocked(lock);
}

bool HeldCloses::Holds(std::string_view path) const {
  if (count_.load(std::memory_order_acquire) == 0)
    return false;
  std::lock_guard lock(mutex_);
  return std::any_of(held_.begin(), held_.end(), [&](const Held &h) { return h.path == path; });
}

// The releases go out under the lock, so that a request that finds nothing held comes after
// every one held before it; what follows a sent release runs without the lock.
void HeldCloses::SendLocked(std::unique_lock<std::mutex> &lock) {
  if (held_.empty())
    return;
  std::vector<Held> sending;
  sending.swap(held_);
  count_.store(0, std::memory_order_release);
  for (const Held &h : sending)
    send_(h.request);
  lock.unlock();
  for (const Held &h : sending)
    sent_(h.path);
  lock.lock();
}

void HeldCloses::Run() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (!heldSinceLook_) {
      asleep_ = true;
      wake_.wait(lock, [this] { return stopped_ || heldSinceLook_; });
      asleep_ = false;
      continue;
    }
    heldSinceLook_ = false;
    wake_.wait_for(lock, kHoldAtMost, [this] { return stopped_; });
    SendLocked(lock);
  }
}

void HeldCloses::Stop() {
  {
    std::unique_lock lock(mutex_);
    if (stopped_)
      return;
    stopped_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable())
    thread_.join();
  std::unique_lock lock(mutex_);
  SendLocked(lock);
}

} // namespace parlin::bridge
