// One request of the controller as the handlers see it: its argument fields with typed
// accessors, the buffers an operation is handed, and the reply it makes (request.cpp parses,
// records.cpp formats).
#pragma once

#include "state.h"

#include "protocol/codec.h"
#include "protocol/frames.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace parlin::standin::internal {

constexpr size_t kCanary = 64;
constexpr unsigned char kCanaryByte = 0xA5;

// A buffer handed to an operation, followed by canary bytes that reveal writes past its end.
// Its storage is the calling thread's own and reused, so steady traffic allocates nothing.
class Guarded {
public:
  Guarded(size_t size, unsigned char fill, std::vector<unsigned char> &storage)
      : bytes_(storage), size_(size) {
    bytes_.resize(size + kCanary);
    std::fill_n(bytes_.begin(), size, fill);
    std::fill(bytes_.begin() + static_cast<ptrdiff_t>(size), bytes_.end(), kCanaryByte);
  }
  Guarded(const Guarded &) = delete;
  Guarded &operator=(const Guarded &) = delete;
  char *data() { return reinterpret_cast<char *>(bytes_.data()); }
  size_t size() const { return size_; }
  std::string_view view(size_t n) const {
    return {reinterpret_cast<const char *>(bytes_.data()), std::min(n, size_)};
  }
  // " overrun" when the operation wrote past the end.
  std::string Mark() const {
    bool intact = std::all_of(bytes_.begin() + static_cast<ptrdiff_t>(size_), bytes_.end(),
                              [](unsigned char b) { return b == kCanaryByte; });
    return intact ? "" : " overrun";
  }

private:
  std::vector<unsigned char> &bytes_;
  size_t size_;
};

// Each thread's buffers (records.cpp): one for data outputs, one for records.
extern thread_local std::vector<unsigned char> dataStorage;
extern thread_local std::vector<unsigned char> recordStorage;

inline size_t StatSize(bool ex) { return ex ? sizeof(abi::fuse_stat_ex) : sizeof(abi::fuse_stat); }
std::string StatToken(const void *raw, bool ex);

// A reply: its header, and the raw bytes its field "*" stands for.
struct Out {
  Out(std::string h) : head(std::move(h)) {}
  Out(const char *h) : head(h) {}
  Out(std::string h, std::string_view t) : head(std::move(h)), tail(t) {}
  std::string head;
  std::optional<std::string_view> tail;
};

// Data outputs travel raw, as the tail.
Out DataReply(int rc, const Guarded &buf);
inline const std::string kBad = "bad";

// Appends piece by piece: GCC 12 misreads `" " + std::string` once the string's source is
// inlined (-Wrestrict).
inline void AppendField(std::string &out, std::string_view field) {
  out += ' ';
  out += field;
}

// The argument fields of one request: positional ones in order, then key=value
// options. A text field "*" is the frame's tail, which must then be used.
class Request {
public:
  Request(std::vector<std::string_view> fields, std::optional<std::string_view> tail)
      : fields_(std::move(fields)), tail_(tail) {}

  // A text field; `null` gives a null pointer. Decoded text and the tail are followed by a NUL.
  struct Text {
    const char *p = nullptr;
    size_t n = 0;
    const char *c_str() const { return p; }
    size_t size() const { return n; }
    explicit operator bool() const { return p != nullptr; }
    std::string str() const { return p ? std::string(p, n) : std::string(); }
  };

  Text NextText();
  // A number, as the type the operation takes: cut to its width as the layer's C casts cut it.
  template <typename T = uint64_t> T NextNumber() { return static_cast<T>(Number(Take())); }
  uint64_t NextSize();
  protocol::Time NextTime();
  bool NextIsNull();
  // An optional key=value field after the positional ones.
  template <typename T = uint64_t>
  T Option(std::string_view key, std::type_identity_t<T> fallback) {
    auto v = RawOption(key);
    return v ? static_cast<T>(Number(*v)) : fallback;
  }
  std::optional<uint64_t> OptionalNumber(std::string_view key);
  std::optional<protocol::Time> OptionalTime(std::string_view key);
  abi::fuse_file_info FileInfo(uint64_t fh);
  bool Ok() const;

private:
  std::optional<std::string_view> RawOption(std::string_view key);
  std::string_view Take();
  uint64_t Number(std::string_view f);

  std::vector<std::string_view> fields_;
  std::optional<std::string_view> tail_;
  bool tailUsed_ = false;
  std::deque<std::string> store_;
  std::set<size_t> used_;
  size_t next_ = 0;
  bool bad_ = false;
};

} // namespace parlin::standin::internal
