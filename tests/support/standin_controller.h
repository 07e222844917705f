// The test's end of the stand-in layer's connection (tests/standin/PROTOCOL.md): listens on a
// loopback port, accepts the layer, sends commands and requests, and collects replies and
// events. Every wait is bounded.
#pragma once

#include "standin_codec.h"
#include "test_env.h"
#include "win_handles.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace parlin::testing {

inline constexpr uint32_t kDefaultCapable = 0x200000 | 0x400000 | 0x800000 | 0x20000000;

// "k=v,k=v" (a stat record) or separate "k=v" fields, as a map.
std::map<std::string, std::string> KeyValues(std::string_view text, char separator = ',');

struct Reply {
  std::string rc; // a number, or one of the words absent, bad, closed
  std::vector<std::string> fields;

  // The result code, when rc is a number.
  std::optional<int> code() const;
  // Output field i decoded as text (readlink, read, getxattr, ...).
  std::string Text(size_t i) const;
  // Output field i as a stat or statvfs record.
  std::map<std::string, std::string> Record(size_t i) const { return KeyValues(fields.at(i)); }
};

struct Event {
  std::string line;                // the whole line, "! name ..."
  std::vector<std::string> fields; // after "!": the name, then its fields
};

// The `! main` event: the key=value fields, then the argument vector (decoded).
struct MainInfo {
  std::map<std::string, std::string> keys;
  std::vector<std::string> argv;
};

struct Notification {
  std::string path; // decoded; "null" stands for a null pointer
  uint32_t mask = 0;
};

class StandinController {
public:
  StandinController();
  StandinController(const StandinController &) = delete;
  StandinController &operator=(const StandinController &) = delete;
  ~StandinController();

  // The port to put into PARLIN_STANDIN_PORT; 0 when listening failed.
  uint16_t port() const { return port_; }

  // Takes the layer's connection; false when none arrives in time.
  bool Accept(std::chrono::milliseconds timeout = kWait);
  // Sends one line (the "\n" is added).
  bool Send(std::string_view line);
  // Sends "<id> <opAndArgs>" with a new id and returns the id, 0 when the send failed.
  uint64_t Request(std::string_view opAndArgs);
  std::optional<Reply> WaitReply(uint64_t id, std::chrono::milliseconds timeout = kWait);
  std::optional<Reply> Call(std::string_view opAndArgs, std::chrono::milliseconds timeout = kWait);
  // The first event not yet taken whose line starts with prefix; it is taken.
  std::optional<Event> WaitEvent(std::string_view prefix,
                                 std::chrono::milliseconds timeout = kWait);
  // True once the layer has closed the connection.
  bool WaitClosed(std::chrono::milliseconds timeout = kWait);

  // Every `! notify` and every `! error` received so far (WaitEvent does not take them here).
  std::vector<Notification> notifications() const;
  std::vector<std::string> errors() const;

  // Conveniences over the commands.
  std::optional<MainInfo> WaitMain(std::chrono::milliseconds timeout = kWait);
  // Sends "mount <capable>" and returns the want mask of `! init`.
  std::optional<uint32_t> Mount(uint32_t capable = kDefaultCapable,
                                std::chrono::milliseconds timeout = kWait);
  // unmount, wait for `! destroy`, return.
  bool Unmount(std::chrono::milliseconds timeout = kWait);

private:
  void ReadLoop();
  void OnLine(const std::string &line);

  WsaSession wsa_;
  UniqueSocket listener_;
  UniqueSocket conn_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> nextId_{1};
  std::thread reader_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Reply> replies_;
  std::deque<Event> events_;
  std::vector<Notification> notifications_;
  std::vector<std::string> errors_;
  bool closed_ = false;
};

} // namespace parlin::testing
