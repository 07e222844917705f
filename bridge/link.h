// The bridge's end of the stand-in layer's channel (protocol/PROTOCOL.md): requests from many
// threads at once, each waiting for the reply with its own id, and events handed to a
// callback. A caller reads the channel itself while it waits, when no other thread does, so
// that its reply wakes it directly; a thread of the link's own reads when no call has been
// made for a moment.
#pragma once

#include "fifo.h"
#include "unique_fd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace parlin::bridge {

class Link {
public:
  using Clock = std::chrono::steady_clock;
  using EventHandler = std::function<void(std::string_view header)>;
  using LostHandler = std::function<void()>;

  // `in` carries the layer's frames, `out` takes the bridge's.
  Link(UniqueFd in, UniqueFd out);
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;
  ~Link() { Close(); }

  // Before Start only: where the bridge's frames go from now on.
  void SetOutput(UniqueFd out) { out_ = std::move(out); }

  // Before Start only: the next frame's header, or nothing at the deadline or the end.
  std::optional<std::string> ReadHeader(Clock::time_point deadline);

  // From now on the channel is read: replies wake their callers, events go to `onEvent` (on
  // whichever thread reads), and the end of the channel (or a frame that breaks it) fails
  // every call and runs `onLost` once.
  void Start(EventHandler onEvent, LostHandler onLost);

  struct Answer {
    std::vector<std::string> fields; // after the id; "*" stands for the tail
    size_t tailSize = 0;             // all of it, also what did not fit the sink
  };
  // Sends "<id> <request>", with `tail` for its field "*", and returns the reply. A reply's
  // tail goes into `sink`, up to `sinkSize` bytes. `afterSend` runs once the request is on its
  // way, before the wait. Nothing once the channel is lost.
  std::optional<Answer> Call(std::string_view request,
                             std::optional<std::string_view> tail = std::nullopt,
                             char *sink = nullptr, size_t sinkSize = 0,
                             const std::function<void()> &afterSend = nullptr);
  // Sends "<id> <request>" and returns: its reply is dropped when it comes.
  bool Post(std::string_view request);

  // Before Start only: the channel has ended.
  bool Ended() const { return ended_; }

  bool Send(std::string_view header, std::optional<std::string_view> tail = std::nullopt);
  bool Lost() const;
  // Stops the reader and joins it.
  void Close();

private:
  // A caller's wake-up: bumped, under mutex_, when its reply has come or the reading is free.
  // A futex of its own: the standard semaphore spins with sched_yield first, and on this kind
  // of machine each yield is a pair of context switches that a reply tens of microseconds away
  // never repays.
  class Bell {
  public:
    uint32_t Seen() const { return rung_.load(std::memory_order_relaxed); }
    void Ring();
    // Until it rings after `seen`.
    void Wait(uint32_t seen);

  private:
    std::atomic<uint32_t> rung_{0};
    std::atomic<uint32_t> sleepers_{0};
  };

  struct Pending {
    Bell bell;
    bool done = false; // under mutex_
    bool lost = false;
    std::string header;
    char *sink = nullptr;
    size_t sinkSize = 0;
    size_t tailSize = 0;
  };

  // The link's own reader, for events while no call reads.
  void ReadLoop();
  // Under the reading: one frame read and delivered; false at the end of the channel.
  bool ReadOne();
  void Deliver(std::string_view header, std::optional<std::string_view> tail);
  // Under mutex_, by the thread that held the reading: the end of the channel, once.
  void EndOfChannel(std::unique_lock<std::mutex> &lock);
  // Under mutex_, with the reading free: takes it and reads (see the definition).
  void ReadFor(std::unique_lock<std::mutex> &lock, const Pending *mine);
  // Under mutex_, once the reading is free: a waiting caller takes it.
  void PassReading();

  // Quiet this long, the link's own thread takes up the reading.
  static constexpr std::chrono::milliseconds kIdle{2};

  UniqueFd in_;
  UniqueFd out_;
  UniqueFd wakeRead_, wakeWrite_;
  // Used only by the thread that holds the reading.
  FdReader reader_;
  std::string body_;
  bool ended_ = false;

  std::mutex writeMutex_;
  mutable std::mutex mutex_;
  std::condition_variable idle_; // the link's own reader: the quiet, or the end
  std::unordered_map<uint64_t, Pending *> pending_;
  uint64_t nextId_ = 1;
  bool lost_ = false;
  bool reading_ = false; // a thread reads the channel
  bool started_ = false;
  bool closing_ = false;
  Clock::time_point lastCall_{};

  EventHandler onEvent_;
  LostHandler onLost_;
  std::thread thread_;
};

} // namespace parlin::bridge
