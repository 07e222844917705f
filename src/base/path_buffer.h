// Paths built for one Windows call: on the stack up to a fixed length, on the heap only beyond,
// so that the path operations of ordinary paths allocate nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>

namespace parlin::base {

// Characters held in place, then a heap array that grows as a string would. Always
// NUL-terminated, so that the text can go to a Windows call as it is. Never copied or moved:
// it lives in the frame of the call that uses it.
template <typename Char, size_t N> class PathBuffer {
public:
  static constexpr size_t npos = std::basic_string_view<Char>::npos;
  static constexpr size_t kInlineLength = N;

  PathBuffer() { inline_[0] = Char{}; }
  PathBuffer(const PathBuffer &) = delete;
  PathBuffer &operator=(const PathBuffer &) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Char *data() const { return heap_ ? heap_.get() : inline_; }
  const Char *c_str() const { return data(); }
  std::basic_string_view<Char> view() const { return {data(), size_}; }
  Char back() const { return data()[size_ - 1]; }
  // Whether the text outgrew the inline array.
  bool onHeap() const { return heap_ != nullptr; }

  void clear() { resize(0); }
  void push_back(Char c) {
    reserve(size_ + 1);
    mutableData()[size_] = c;
    terminate(size_ + 1);
  }
  void append(std::basic_string_view<Char> s) {
    reserve(size_ + s.size());
    std::copy(s.begin(), s.end(), mutableData() + size_);
    terminate(size_ + s.size());
  }
  // Shortens the text to `n` characters; a longer `n` pads with NULs.
  void resize(size_t n) {
    reserve(n);
    if (n > size_)
      std::fill(mutableData() + size_, mutableData() + n, Char{});
    terminate(n);
  }
  size_t rfind(Char c) const { return view().rfind(c); }

private:
  Char *mutableData() { return heap_ ? heap_.get() : inline_; }
  void terminate(size_t n) {
    size_ = n;
    mutableData()[n] = Char{};
  }
  void reserve(size_t n) {
    if (n <= capacity_)
      return;
    size_t capacity = std::max(n, 2 * capacity_);
    auto grown = std::make_unique<Char[]>(capacity + 1);
    std::copy(data(), data() + size_ + 1, grown.get());
    heap_ = std::move(grown);
    capacity_ = capacity;
  }

  // Left uninitialised beyond the text: filling it would cost more than the mapping.
  Char inline_[N + 1];
  std::unique_ptr<Char[]> heap_;
  size_t size_ = 0;
  size_t capacity_ = N;
};

// UTF-16 units of a Windows path (its extended prefix included) built on the stack: a few
// hundred, above MAX_PATH, so that deep trees stay on the stack too.
inline constexpr size_t kPathStackUnits = 512;

// A Windows path ready for the call.
using WidePath = PathBuffer<wchar_t, kPathStackUnits>;
// The same names in UTF-8 before conversion: at most three bytes per UTF-16 unit, so every
// path whose UTF-16 form fits on the stack fits here too.
using Utf8Path = PathBuffer<char, 3 * kPathStackUnits>;

} // namespace parlin::base
