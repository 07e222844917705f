// Line framing over a stream socket, shared by the stand-in layer and the test client.
#pragma once

#include "win_socket.h"

#include <string>
#include <string_view>

namespace parlin::testing {

inline bool SendAll(SOCKET s, std::string_view bytes) {
  while (!bytes.empty()) {
    int chunk = bytes.size() > 0x10000 ? 0x10000 : static_cast<int>(bytes.size());
    int sent = ::send(s, bytes.data(), chunk, 0);
    if (sent <= 0)
      return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Reads "\n"-terminated lines (a "\r" before the "\n" is dropped). Waits in short slices so
// that the caller can look at its own stop conditions between them.
class LineReader {
public:
  enum class Status { kLine, kIdle, kClosed };

  explicit LineReader(SOCKET s) : s_(s) {}

  Status Next(std::string &line, int waitMs) {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl == std::string::npos) {
        scanned_ = buf_.size();
      } else {
        scanned_ = 0;
        line.assign(buf_, 0, nl);
        if (!line.empty() && line.back() == '\r')
          line.pop_back();
        buf_.erase(0, nl + 1);
        return Status::kLine;
      }
      if (closed_)
        return Status::kClosed;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(s_, &readable);
      timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
      int ready = ::select(0, &readable, nullptr, nullptr, &tv);
      if (ready == 0)
        return Status::kIdle;
      // Large reads: under Wine every socket call is a round trip to the wine server, and a
      // line of file data can be hundreds of kilobytes.
      chunk_.resize(kChunk);
      int got = ready < 0 ? -1 : ::recv(s_, chunk_.data(), kChunk, 0);
      if (got <= 0) {
        closed_ = true;
        continue;
      }
      buf_.append(chunk_.data(), static_cast<size_t>(got));
    }
  }

private:
  static constexpr int kChunk = 1 << 18;

  SOCKET s_;
  std::string buf_;
  size_t scanned_ = 0; // bytes of buf_ known to hold no newline
  std::string chunk_;
  bool closed_ = false;
};

} // namespace parlin::testing
