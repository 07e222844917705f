#include "handshake.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <chrono>

namespace parlin::bridge {

using Clock = std::chrono::steady_clock;

std::optional<std::string> NewToken() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  return token;
}

bool PresentsToken(const UniqueFd &conn, const std::string &token,
                   std::chrono::milliseconds patience) {
  const std::string expected = "! hello " + token;
  std::string line;
  auto deadline = Clock::now() + patience;
  while (line.size() <= expected.size() + 1) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{conn.Get(), POLLIN, 0};
    char c;
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0 ||
        ::recv(conn.Get(), &c, 1, 0) != 1)
      return false;
    if (c == '\n')
      break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  if (line.size() != expected.size())
    return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < line.size(); ++i)
    diff |= static_cast<unsigned char>(line[i] ^ expected[i]);
  return diff == 0;
}

} // namespace parlin::bridge
