// The stand-in's end of the channel: frames out from any thread, in by one at a time.
#pragma once

#include "request.h"

#include "protocol/frames.h"
#include "protocol/win_channel.h"

#include <optional>
#include <string>
#include <string_view>

namespace parlin::standin::internal {

// Sends one frame; false when it is over the limit or the channel is gone.
bool Emit(std::string_view header, std::optional<std::string_view> tail = std::nullopt);
void EmitError(std::string_view what);
std::optional<protocol::FrameParts> NextFrame(std::string &body);
// A new channel's input: nothing read ahead of the old one is left.
void ResetInput();
bool IsId(std::string_view f);
protocol::UniqueFile OpenEnd(const std::wstring &path, DWORD access);
// A reply too large for a frame goes out as `<id> overflow`.
void SendReply(const std::string &id, const Out &out);

} // namespace parlin::standin::internal
