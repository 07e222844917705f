// Parsing a request's argument fields.
#include "request.h"

namespace parlin::standin::internal {
namespace {

// Keeps a mistyped size from exhausting memory.
constexpr uint64_t kMaxBuffer = protocol::kMaxData;

} // namespace

Request::Text Request::NextText() {
  std::string_view f = Take();
  if (f == "null")
    return {};
  // The tail can be claimed once; a second "*", or one without a tail, spoils the request.
  if (f == protocol::kTailField) {
    if (!tail_ || tailUsed_) {
      bad_ = true;
      return {};
    }
    tailUsed_ = true;
    return {tail_->data(), tail_->size()};
  }
  auto decoded = protocol::Decode(f);
  if (!decoded) {
    bad_ = true;
    return {};
  }
  // A deque keeps earlier elements in place on push_back, so Text pointers already handed out stay
  // valid while the Request lives.
  store_.push_back(std::move(*decoded));
  return {store_.back().c_str(), store_.back().size()};
}

// An oversized value is still returned, so check Ok() before allocating with it.
uint64_t Request::NextSize() {
  uint64_t v = NextNumber();
  if (v > kMaxBuffer)
    bad_ = true;
  return static_cast<size_t>(v);
}

protocol::Time Request::NextTime() {
  auto t = protocol::ParseTime(Take());
  if (!t)
    bad_ = true;
  return t.value_or(protocol::Time{});
}

// Consumes the field only when it matches; otherwise the next accessor reads it.
bool Request::NextIsNull() {
  if (next_ < fields_.size() && fields_[next_] == "null") {
    ++next_;
    return true;
  }
  return false;
}

// Absent gives nullopt; malformed gives 0 and makes Ok() false.
std::optional<uint64_t> Request::OptionalNumber(std::string_view key) {
  auto v = RawOption(key);
  if (!v)
    return std::nullopt;
  return Number(*v);
}

std::optional<protocol::Time> Request::OptionalTime(std::string_view key) {
  auto v = RawOption(key);
  if (!v)
    return std::nullopt;
  auto t = protocol::ParseTime(*v);
  if (!t)
    bad_ = true;
  return t.value_or(protocol::Time{});
}

abi::fuse_file_info Request::FileInfo(uint64_t fh) {
  abi::fuse_file_info fi{};
  fi.fh = static_cast<uintptr_t>(fh);
  fi.flags = Option<int>("flags", 0);
  return fi;
}

bool Request::Ok() const {
  // Every field must be consumed: with 5 fields, 3 positional and 2 options add up. An unknown or
  // repeated option leaves the sum short, so call this after all accessors.
  return !bad_ && next_ + used_.size() == fields_.size() && tailUsed_ == tail_.has_value();
}

std::optional<std::string_view> Request::RawOption(std::string_view key) {
  for (size_t i = next_; i < fields_.size(); ++i) {
    std::string_view f = fields_[i];
    // The size test keeps the index of '=' in range; "flags=" yields an empty value.
    if (f.size() > key.size() && f.substr(0, key.size()) == key && f[key.size()] == '=') {
      used_.insert(i);
      return f.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

std::string_view Request::Take() {
  // Positional fields are refused once an option was read, since next_ could otherwise pass a
  // field already counted in used_.
  if (next_ >= fields_.size() || !used_.empty()) {
    bad_ = true;
    return "~";
  }
  return fields_[next_++];
}

uint64_t Request::Number(std::string_view f) {
  auto v = protocol::ParseNumber(f);
  if (!v)
    bad_ = true;
  return v.value_or(0);
}

} // namespace parlin::standin::internal
