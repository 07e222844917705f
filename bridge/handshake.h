// The secret by which the bridge knows its own child's connection: any local program can
// connect to a loopback port.
#pragma once

#include "unique_fd.h"

#include <chrono>
#include <optional>
#include <string>

namespace parlin::bridge {

// 32 random hex digits; nothing when the system gives no randomness.
std::optional<std::string> NewToken();

// Whether the connection's first line is exactly "! hello <token>", within `patience`. Reads a
// byte at a time, so that nothing after the line is taken from the link that reads on.
bool PresentsToken(const UniqueFd &conn, const std::string &token,
                   std::chrono::milliseconds patience = std::chrono::seconds(5));

} // namespace parlin::bridge
