// The stand-in's end of the channel: frames out on one stream, from any thread, and in on the
// other, read by one thread at a time.
#include "channel.h"

#include <cstring>
#include <vector>

namespace parlin::standin::internal {
namespace {

// Tails up to this size go out in one write with their frame's head.
constexpr size_t kJoinedTail = 64 * 1024;

bool WriteAll(HANDLE h, const char *p, size_t n) {
  while (n > 0) {
    DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD put = 0;
    if (!::WriteFile(h, p, chunk, &put, nullptr) || put == 0)
      return false;
    p += put;
    n -= put;
  }
  return true;
}

// Reads the controller's pipe: at least one byte, or 0 at its end.
size_t ReadPipe(void *p, size_t n) {
  DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!::ReadFile(g.in, p, chunk, &got, nullptr))
    return 0;
  return got;
}

// What one read took in beyond the frame it was for: a frame's head and body, and the frames
// queued behind it, come in one call. Only the thread that reads requests uses it.
struct ReadAhead {
  static constexpr size_t kBytes = 64 * 1024;
  std::vector<char> bytes = std::vector<char>(kBytes);
  size_t at = 0;
  size_t end = 0;
};
ReadAhead readAhead;

size_t ReadSome(void *p, size_t n) {
  ReadAhead &r = readAhead;
  if (r.at == r.end) {
    if (n >= r.bytes.size())
      return ReadPipe(p, n); // a large tail goes straight where it belongs
    r.at = 0;
    r.end = ReadPipe(r.bytes.data(), r.bytes.size());
  }
  size_t got = std::min(n, r.end - r.at);
  std::memcpy(p, r.bytes.data() + r.at, got);
  r.at += got;
  return got;
}

} // namespace

bool Emit(std::string_view header, std::optional<std::string_view> tail) {
  auto head = protocol::FrameHead(header, tail);
  if (!head)
    return false;
  bool joined = tail && tail->size() <= kJoinedTail;
  if (joined)
    head->append(*tail);
  Held held(g.sendLock);
  if (!g.out || !WriteAll(g.out, head->data(), head->size()))
    return false;
  return joined || !tail || WriteAll(g.out, tail->data(), tail->size());
}

void EmitError(std::string_view what) { Emit("! error " + protocol::Encode(what)); }

bool IsId(std::string_view f) {
  return !f.empty() && std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void ResetInput() { readAhead.at = readAhead.end = 0; }

// The next frame from the controller, or nothing at the end of the channel. A frame cut
// short or a length out of bounds ends the channel: nothing after it can be trusted.
std::optional<protocol::FrameParts> NextFrame(std::string &body) {
  switch (protocol::ReadFrame(ReadSome, body)) {
  case protocol::FrameStatus::kFrame:
    return protocol::SplitFrame(body);
  case protocol::FrameStatus::kEnd:
    return std::nullopt;
  case protocol::FrameStatus::kTruncated:
    EmitError("the channel ended inside a frame");
    return std::nullopt;
  case protocol::FrameStatus::kMalformed:
    EmitError("a frame length out of bounds; the channel is closed");
    return std::nullopt;
  }
  return std::nullopt;
}

void SendReply(const std::string &id, const Out &out) {
  if (!Emit(out.head, out.tail) &&
      out.head.size() + (out.tail ? out.tail->size() : 0) >= protocol::kMaxFrame)
    Emit(id + " overflow");
}

// One end of the channel; the controller made both, so neither open waits for it.
protocol::UniqueFile OpenEnd(const std::wstring &path, DWORD access) {
  return protocol::UniqueFile(::CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

} // namespace parlin::standin::internal
