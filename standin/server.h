// The threads that serve requests once mounted, and the commands accepted in every state.
#pragma once

#include "locks.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace parlin::standin::internal {

// Commands accepted in every state. False when the header is none of them.
bool CommonCommand(const std::vector<std::string_view> &f);

// Serving, once mounted. One thread at a time reads the channel and serves the request it read
// itself, still holding the reading, so that a request waits for no other thread: waking one
// costs tens of microseconds per request on a busy machine. Any number of requests can still
// be in the file system at once: the thread that called fsp_fuse_main_real watches, and when a
// request has run for a tick, it hands the reading to an idle thread (or a new one). Threads
// are kept for later requests: under Wine, starting one costs milliseconds.
class Server {
public:
  // `interrupt` is what the controller's word "interrupt" does.
  void Start(void (*interrupt)());
  // Until the controller ends the serving (unmount, return, the end of the channel) or the
  // program asks to stop; meanwhile hands the reading on from a request that takes long.
  void WaitForEnd();
  void End();
  void WaitForRequests();
  // Waits for the reading to end (return, or the end of the channel), then for every thread
  // to leave: the DLL may be unloaded once fsp_fuse_main_real returns.
  void Join();
  void Reset();

private:
  static constexpr DWORD kTickMs = 1;
  static constexpr uint64_t kBusyTicks = 100;

  // A request served by the thread that holds the reading.
  struct Current {
    uint64_t seq = 0;
    uint64_t began = 0;   // in ms
    bool rescued = false; // the reading was handed on meanwhile
  };

  static uint64_t Now() { return ::GetTickCount64(); }
  void Spawn();
  void Rescue();
  void Work();
  bool Lead(std::string &body);
  bool Serve(const std::vector<std::string_view> &f, std::optional<std::string_view> tail);
  void Finish();

  SlimLock lock_;
  Signal changed_;  // main thread: ended_, inFlight_, over_, a request to watch
  Signal roleFree_; // idle threads: leading_, over_
  bool serving_ = true;
  bool ended_ = false;
  bool over_ = false;
  bool leading_ = false;
  bool watching_ = false; // the main thread ticks
  size_t idle_ = 0;
  int inFlight_ = 0;
  int draining_ = 0; // threads in WaitForRequests
  Current *current_ = nullptr;
  uint64_t seq_ = 0;
  uint64_t active_ = 0; // when the last request came, in ms
  std::vector<std::thread> threads_;
  void (*interrupt_)() = nullptr;
};
extern Server server;

} // namespace parlin::standin::internal
