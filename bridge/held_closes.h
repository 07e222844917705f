// Releases held back a moment, so that a create that follows them reaches parlin first. Files
// written one after another close one and create the next: parlin then closes the one while
// the kernel carries the create's reply, instead of before it. Nothing else overtakes a held
// release: every other request sends what is held before itself, and on a quiet mount a
// release waits no longer than kHoldAtMost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace parlin::bridge {

class HeldCloses {
public:
  // Sends a release without waiting for its reply.
  using SendFn = std::function<void(const std::string &request)>;
  // Runs once a release of a handle opened by `path` has been sent.
  using SentFn = std::function<void(const std::string &path)>;

  static constexpr std::chrono::milliseconds kHoldAtMost{2};

  HeldCloses(SendFn send, SentFn sent);
  HeldCloses(const HeldCloses &) = delete;
  HeldCloses &operator=(const HeldCloses &) = delete;
  ~HeldCloses() { Stop(); }

  // Holds the release `request` of a handle opened by `path`; sends it at once once stopped.
  void Hold(std::string request, std::string path);
  // Sends everything held, in the order held.
  void SendAll();
  // Whether a release of a handle opened by `path` is held.
  bool Holds(std::string_view path) const;
  // Sends what is held and ends the thread.
  void Stop();

private:
  struct Held {
    std::string request;
    std::string path;
  };
  void Run();
  // Under mutex_, which it gives up to run sent_: sends and empties held_.
  void SendLocked(std::unique_lock<std::mutex> &lock);

  SendFn send_;
  SentFn sent_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Held> held_;
  // held_'s size, read without the lock by the requests that find nothing held.
  std::atomic<size_t> count_{0};
  // A release came since the thread last looked: it looks again after kHoldAtMost.
  bool heldSinceLook_ = false;
  bool asleep_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

} // namespace parlin::bridge
