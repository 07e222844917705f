// The bridge's end of the stand-in layer's line protocol: requests from many threads at once,
// each waiting for the reply with its own id, and events handed to a callback.
#pragma once

#include "unique_fd.h"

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
  using EventHandler = std::function<void(std::string_view line)>;
  using LostHandler = std::function<void()>;

  explicit Link(UniqueFd socket) : fd_(std::move(socket)) {}
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;
  ~Link() { Close(); }

  // Before Start only: the next line, or nothing at the deadline or the end of the stream.
  std::optional<std::string> ReadLine(Clock::time_point deadline);

  // From now on a thread reads: replies wake their callers, events go to `onEvent`, and the
  // end of the stream fails every call and runs `onLost` once.
  void Start(EventHandler onEvent, LostHandler onLost);

  // Sends "<id> <request>" and returns the reply's fields after the id; nothing once lost.
  std::optional<std::vector<std::string>> Call(std::string_view request);

  // Before Start only: the stream has ended.
  bool Ended() const { return ended_; }

  bool Send(std::string_view line);
  bool Lost() const;
  // Shuts the socket down and joins the reader.
  void Close();

private:
  struct Pending {
    bool done = false;
    std::string line;
  };

  std::optional<std::string> TakeLine();
  bool Fill(int timeoutMs);
  void ReadLoop();
  void Dispatch(std::string line);
  void FailAll();

  UniqueFd fd_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool ended_ = false;

  std::mutex writeMutex_;
  mutable std::mutex mutex_;
  std::condition_variable replied_;
  std::unordered_map<uint64_t, Pending *> pending_;
  uint64_t nextId_ = 1;
  bool lost_ = false;

  EventHandler onEvent_;
  LostHandler onLost_;
  std::thread reader_;
};

} // namespace parlin::bridge
