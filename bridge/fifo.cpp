/*
 * Creates the two FIFOs of the channel and reads from them with a deadline and a wake-up.
 * MakeFifos opens the bridge's ends before the layer is there, and Connected later swaps the
 * writing end. FdReader polls before it reads, keeps small data in its buffer, and gives 0 for the
 * stream's end, an error or an interruption; Interrupted() tells the last of these apart.
 */
#include "fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace parlin::bridge {
namespace {

// Fewer wake-ups for large data: a bigger pipe when the system allows one.
constexpr int kPipeSize = 1 << 20;

} // namespace

std::optional<Fifos> MakeFifos(const std::filesystem::path &dir, std::string &error) {
  Fifos f;
  f.toLayer = dir / "to-layer";
  f.fromLayer = dir / "from-layer";
  for (const auto &path : {f.toLayer, f.fromLayer}) {
    // Fails when the path exists, so the folder must hold no FIFOs from before.
    if (::mkfifo(path.c_str(), 0600) != 0) {
      error = "cannot make " + path.string() + ": " + std::strerror(errno);
      return std::nullopt;
    }
  }
  f.in.Reset(::open(f.fromLayer.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // Linux opens a FIFO read-write at once, while opening it only for writing would wait for a
  // reader, or fail under O_NONBLOCK.
  f.out.Reset(::open(f.toLayer.c_str(), O_RDWR | O_CLOEXEC));
  if (!f.in || !f.out) {
    error = std::string("cannot open the channel's FIFOs: ") + std::strerror(errno);
    return std::nullopt;
  }
  ::fcntl(f.in.Get(), F_SETPIPE_SZ, kPipeSize);
  ::fcntl(f.out.Get(), F_SETPIPE_SZ, kPipeSize);
  return f;
}

bool Connected(Fifos &fifos) {
  // The bridge's read-write end still counts as a reader, so this open succeeds with or without
  // the layer. It is no test of the layer's presence: the caller must know that already.
  UniqueFd out(::open(fifos.toLayer.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!out)
    return false;
  // O_NONBLOCK was only for the open; later writes are to wait when the pipe is full.
  int flags = ::fcntl(out.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(out.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return false;
  fifos.out = std::move(out);
  return true;
}

bool FdReader::Wait() {
  for (;;) {
    int timeout = -1;
    if (deadline_) {
      // Worked out anew on each pass, so that signals do not extend the deadline. Less than a
      // whole millisecond left counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (left.count() <= 0)
        return false;
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int ready = ::poll(fds, wake_ >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno == EINTR)
      continue;
    // The wake-up wins even when data is waiting as well.
    if (ready <= 0 || (wake_ >= 0 && fds[1].revents != 0))
      return false;
    return true;
  }
}

bool FdReader::WaitFor(Clock::time_point deadline) {
  // Bytes already in the buffer are invisible to poll, so they are checked first.
  if (begin_ < end_)
    return true;
  auto saved = deadline_;
  deadline_ = deadline;
  bool ready = Wait();
  deadline_ = saved;
  return ready;
}

// Waits before each read: a FIFO that no writer has opened yet reads as ended, while poll
// waits for the writer's first bytes.
size_t FdReader::operator()(void *p, size_t n) {
  interrupted_ = false;
  for (;;) {
    if (begin_ < end_) {
      // May be less than asked for; the caller has to ask again for the rest.
      size_t take = std::min(n, end_ - begin_);
      std::memcpy(p, buffer_ + begin_, take);
      begin_ += take;
      return take;
    }
    if (!Wait()) {
      interrupted_ = true;
      return 0;
    }
    // Large reads go straight to the caller.
    bool direct = n >= kBuffer;
    // Reached only with an empty buffer, so a direct read cannot overtake buffered bytes.
    ssize_t got = direct ? ::read(fd_, p, n) : ::read(fd_, buffer_, kBuffer);
    if (got > 0 && direct)
      return static_cast<size_t>(got);
    if (got > 0) {
      begin_ = 0;
      end_ = static_cast<size_t>(got);
      continue;
    }
    if (got == 0)
      return 0;
    // Nothing to read after all: back to waiting. Other errors look like the stream's end.
    if (errno != EINTR && errno != EAGAIN)
      return 0;
  }
}

} // namespace parlin::bridge
