// The bridge's end of the stand-in layer's channel (protocol/PROTOCOL.md): requests from many
// threads at once, each waiting for the reply with its own id, and events handed to a
// callback.
#pragma once

#include "fifo.h"
#include "unique_fd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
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

  // From now on a thread reads: replies wake their callers, events go to `onEvent`, and the
  // end of the channel (or a frame that breaks it) fails every call and runs `onLost` once.
  void Start(EventHandler onEvent, LostHandler onLost);

  struct Answer {
    std::vector<std::string> fields; // after the id; "*" stands for the tail
    size_t tailSize = 0;             // all of it, also what did not fit the sink
  };
  // Sends "<id> <request>", with `tail` for its field "*", and returns the reply. A reply's
  // tail goes into `sink`, up to `sinkSize` bytes. Nothing once the channel is lost.
  std::optional<Answer> Call(std::string_view request,
                             std::optional<std::string_view> tail = std::nullopt,
                             char *sink = nullptr, size_t sinkSize = 0);

  // Before Start only: the channel has ended.
  bool Ended() const { return ended_; }

  bool Send(std::string_view header, std::optional<std::string_view> tail = std::nullopt);
  bool Lost() const;
  // Stops the reader and joins it.
  void Close();

private:
  struct Pending {
    std::binary_semaphore done{0};
    bool lost = false;
    std::string header;
    char *sink = nullptr;
    size_t sinkSize = 0;
    size_t tailSize = 0;
  };

  void ReadLoop();
  void Deliver(std::string_view header, std::optional<std::string_view> tail);
  void FailAll();

  UniqueFd in_;
  UniqueFd out_;
  UniqueFd wakeRead_, wakeWrite_;
  FdReader reader_;
  std::string body_;
  bool ended_ = false;

  std::mutex writeMutex_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Pending *> pending_;
  uint64_t nextId_ = 1;
  bool lost_ = false;

  EventHandler onEvent_;
  LostHandler onLost_;
  std::thread thread_;
};

} // namespace parlin::bridge
