// The framing of the stand-in layer's channel (protocol/PROTOCOL.md). Plain C++ with no
// platform dependency: shared by the stand-in DLL, the test controller and the Linux bridge.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlin::protocol {

// A frame is a 4-byte little-endian length, then that many bytes of body: a header line of
// text fields, and, after a NUL, an optional tail of raw bytes that the header's field "*"
// stands for.
inline constexpr size_t kLengthBytes = 4;
// The largest read or write the stand-in accepts, and room for the header beside it.
inline constexpr uint64_t kMaxData = uint64_t{64} << 20;
inline constexpr uint32_t kMaxFrame = static_cast<uint32_t>(kMaxData + (uint64_t{1} << 20));
inline constexpr std::string_view kTailField = "*";
// How far a frame's body grows ahead of the bytes that have come.
inline constexpr size_t kGrowStep = size_t{64} << 10;

inline void PutLength(char *out, uint32_t n) {
  for (size_t i = 0; i < kLengthBytes; ++i)
    out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

inline uint32_t GetLength(const char *in) {
  uint32_t n = 0;
  for (size_t i = 0; i < kLengthBytes; ++i)
    n |= uint32_t{static_cast<unsigned char>(in[i])} << (8 * i);
  return n;
}

// The bytes before the tail: the length, the header and, when there is a tail, the NUL.
// Nothing when the frame would be over the limit.
inline std::optional<std::string> FrameHead(std::string_view header,
                                            std::optional<size_t> tailSize) {
  uint64_t body = header.size() + (tailSize ? 1 + *tailSize : 0);
  if (header.empty() || body > kMaxFrame)
    return std::nullopt;
  std::string head(kLengthBytes, '\0');
  PutLength(head.data(), static_cast<uint32_t>(body));
  head.append(header);
  if (tailSize)
    head.push_back('\0');
  return head;
}

// The same for a frame that carries `tail`, when there is one.
inline std::optional<std::string> FrameHead(std::string_view header,
                                            std::optional<std::string_view> tail) {
  return FrameHead(header, tail ? std::optional<size_t>(tail->size()) : std::nullopt);
}

// A whole frame in one string, for small frames and tests.
inline std::optional<std::string> Frame(std::string_view header,
                                        std::optional<std::string_view> tail = std::nullopt) {
  auto head = FrameHead(header, tail);
  if (head && tail)
    head->append(*tail);
  return head;
}

struct FrameParts {
  std::string_view header;
  std::optional<std::string_view> tail;
};

inline FrameParts SplitFrame(std::string_view body) {
  size_t nul = body.find('\0');
  if (nul == std::string_view::npos)
    return {body, std::nullopt};
  return {body.substr(0, nul), body.substr(nul + 1)};
}

enum class FrameStatus {
  kFrame,     // a whole frame is in the body
  kEnd,       // the stream ended between frames
  kTruncated, // the stream ended inside a frame
  kMalformed, // a length of 0 or over kMaxFrame: nothing after it can be trusted
};

// Reads one frame with `read(void *, size_t) -> size_t`, which gives at least one byte, or 0
// at the end of the stream. `body` is reused: it only grows, so steady traffic allocates
// nothing. The body is followed by a NUL in the string, so a tail can serve as a C string.
template <typename Read> FrameStatus ReadFrame(Read &&read, std::string &body) {
  auto exact = [&](char *p, size_t n) {
    for (size_t done = 0; done < n;) {
      size_t got = read(p + done, n - done);
      if (got == 0)
        return done;
      done += got;
    }
    return n;
  };
  char length[kLengthBytes];
  size_t got = exact(length, kLengthBytes);
  if (got == 0)
    return FrameStatus::kEnd;
  if (got < kLengthBytes)
    return FrameStatus::kTruncated;
  uint32_t n = GetLength(length);
  if (n == 0 || n > kMaxFrame)
    return FrameStatus::kMalformed;
  // The body grows as its bytes arrive, a step at a time: a length alone commits no memory.
  body.clear();
  for (size_t have = 0; have < n;) {
    size_t step = std::min<size_t>(n - have, kGrowStep);
    // Doubling, but never beyond the frame's length, which is within the limit.
    if (body.capacity() < have + step)
      body.reserve(std::min<size_t>(n, std::max(have + step, 2 * body.capacity())));
    body.resize(have + step);
    size_t arrived = exact(body.data() + have, step);
    have += arrived;
    if (arrived < step) {
      body.resize(have);
      return FrameStatus::kTruncated;
    }
  }
  return FrameStatus::kFrame;
}

// Compares a presented secret with the expected one in time that does not depend on where
// they differ.
inline bool SameSecret(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size())
    return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < presented.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  return diff == 0;
}

inline constexpr std::string_view kHello = "! hello ";

} // namespace parlin::protocol
