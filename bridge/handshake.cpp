/*
 * Turns 16 random bytes from the kernel into a hex token, and checks a first frame's header
 * against the greeting built from it.
 */
#include "handshake.h"

#include "protocol/frames.h"

#include <sys/random.h>

namespace parlin::bridge {

std::optional<std::string> NewToken() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High nibble first: 0x0a becomes "0a".
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  return token;
}

bool IsHello(std::string_view header, const std::string &token) {
  return protocol::SameSecret(header, std::string(protocol::kHello) + token);
}

} // namespace parlin::bridge
