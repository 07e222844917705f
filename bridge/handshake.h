// The secret by which the bridge knows its own child's channel: any program of the same user
// could open the FIFOs and speak first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parlin::bridge {

// 32 random hex digits; nothing when the system gives no randomness.
std::optional<std::string> NewToken();

// Whether a first frame's header is exactly "! hello <token>"; compared in constant time.
bool IsHello(std::string_view header, const std::string &token);

} // namespace parlin::bridge
