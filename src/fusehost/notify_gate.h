// Whether a change may reach the layer. The layer's volume exists from its first operation on
// one of its dispatching threads until it begins to stop, and a notification outside that
// window crashes it; so the gate waits until then, and closes for good when a stop begins,
// however it begins (a console event, an exit, the layer's own end).
#pragma once

#include <atomic>
#include <mutex>

namespace parlin::abi {
struct fuse;
}

namespace parlin::fusehost {

class NotifyGate {
public:
  // At init, on the thread that called it: the layer's instance. The gate still waits.
  void mounted(abi::fuse *instance);

  // The layer probes the new file system on the thread that called init and makes its volume
  // only after that: an operation opens the gate when it is waiting and the thread is another.
  bool wouldOpen() const;
  // Opens the gate, unless it has closed or nothing is mounted.
  void open();

  // Refuses notifications from now on, once any in flight has returned.
  void close();
  // Closes the gate and forgets the instance.
  void unmounted();

  // The instance while mounted; null before init and after the end.
  abi::fuse *instance();

  // Calls `deliver(instance)` while the gate is open, holding off a stop until it returns;
  // false, without calling it, when the gate is not open.
  template <typename F> bool whileOpen(F &&deliver) {
    std::lock_guard lock(mutex_);
    if (!instance_ || state_.load() != State::kOpen)
      return false;
    return deliver(instance_);
  }

private:
  enum class State { kWaiting, kOpen, kClosed };

  std::atomic<State> state_ = State::kWaiting;
  std::atomic<unsigned long> initThread_ = 0;
  std::mutex mutex_;
  abi::fuse *instance_ = nullptr;
};

} // namespace parlin::fusehost
