// The bridge's ends of the stand-in layer's channel: two FIFOs in a private folder, one each
// way, which the layer opens under Wine by their Windows paths. Wine serves reads and writes
// on them in the program's own process, without a round trip to its server.
#pragma once

#include "unique_fd.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace parlin::bridge {

struct Fifos {
  std::filesystem::path toLayer;   // the layer reads it
  std::filesystem::path fromLayer; // the layer writes it
  UniqueFd in;                     // from the layer
  UniqueFd out;                    // to the layer
};

// Makes both FIFOs in `dir` (which must be the bridge's own, mode 0700) and opens the bridge's
// ends at once without waiting for the layer: a FIFO opened by Wine's server would otherwise
// wait there, holding up every program of the prefix. `out` is opened for reading and writing
// until Connected().
std::optional<Fifos> MakeFifos(const std::filesystem::path &dir, std::string &error);

// Once the layer has opened both ends: `out` becomes write-only, so that writing after the
// layer has gone fails instead of filling the pipe.
bool Connected(Fifos &fifos);

// Reads a file descriptor for ReadFrame: waits for data, and gives 0 at the end of the
// stream, when `wake` becomes readable, or at the deadline. Buffered, so that small frames
// cost one read.
class FdReader {
public:
  using Clock = std::chrono::steady_clock;
  FdReader(int fd, int wake) : fd_(fd), wake_(wake) {}
  FdReader(const FdReader &) = delete;
  FdReader &operator=(const FdReader &) = delete;

  void SetWake(int wake) { wake_ = wake; }
  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  // True when a byte is waiting, or the end, by `deadline`.
  bool WaitFor(Clock::time_point deadline);
  size_t operator()(void *p, size_t n);
  // Whether the last 0 came from the deadline or the wake-up rather than the stream's end.
  bool Interrupted() const { return interrupted_; }
  // Whether a buffered byte is waiting.
  bool Buffered() const { return begin_ < end_; }

private:
  bool Wait();

  int fd_;
  int wake_;
  std::optional<Clock::time_point> deadline_;
  bool interrupted_ = false;
  static constexpr size_t kBuffer = 64 * 1024;
  char buffer_[kBuffer];
  size_t begin_ = 0, end_ = 0;
};

} // namespace parlin::bridge
