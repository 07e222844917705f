// The stand-in's loopback socket and its owners; the tests that talk to it use them too.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <utility>

namespace parlin::testing {

class UniqueSocket {
public:
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET s) : s_(s) {}
  UniqueSocket(const UniqueSocket &) = delete;
  UniqueSocket &operator=(const UniqueSocket &) = delete;
  UniqueSocket(UniqueSocket &&o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  UniqueSocket &operator=(UniqueSocket &&o) noexcept {
    reset(std::exchange(o.s_, INVALID_SOCKET));
    return *this;
  }
  ~UniqueSocket() { reset(); }

  bool valid() const { return s_ != INVALID_SOCKET; }
  explicit operator bool() const { return valid(); }
  SOCKET get() const { return s_; }
  void reset(SOCKET s = INVALID_SOCKET) {
    if (valid())
      ::closesocket(s_);
    s_ = s;
  }

private:
  SOCKET s_ = INVALID_SOCKET;
};

// Winsock is reference-counted per process: every user holds a session while it needs it.
class WsaSession {
public:
  WsaSession() {
    WSADATA data;
    ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  WsaSession(const WsaSession &) = delete;
  WsaSession &operator=(const WsaSession &) = delete;
  ~WsaSession() {
    if (ok_)
      ::WSACleanup();
  }
  bool ok() const { return ok_; }

private:
  bool ok_ = false;
};

// A TCP socket on loopback that child processes cannot inherit, with Nagle off so that
// small request and reply lines are not held back.
inline UniqueSocket NewLoopbackSocket() {
  UniqueSocket s(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s)
    s.reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (s)
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
  return s;
}

inline void SetNoDelay(SOCKET s) {
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

} // namespace parlin::testing
