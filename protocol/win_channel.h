// The Windows end of the stand-in layer's channel: the environment that names it, and an
// owner for its handles. Shared by the stand-in DLL and the test controller.
#pragma once

#include <windows.h>

#include <utility>

namespace parlin::protocol {

// The controller puts the channel's two paths, and optionally its secret, into the program's
// environment: a Linux FIFO seen through Wine's drive for the root, or a Win32 named pipe.
inline constexpr wchar_t kToLayerVariable[] = L"PARLIN_STANDIN_TO_LAYER";
inline constexpr wchar_t kFromLayerVariable[] = L"PARLIN_STANDIN_FROM_LAYER";
inline constexpr wchar_t kTokenVariable[] = L"PARLIN_STANDIN_TOKEN";

class UniqueFile {
public:
  UniqueFile() = default;
  explicit UniqueFile(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueFile(const UniqueFile &) = delete;
  UniqueFile &operator=(const UniqueFile &) = delete;
  UniqueFile(UniqueFile &&o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueFile &operator=(UniqueFile &&o) noexcept {
    reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  ~UniqueFile() { reset(); }

  explicit operator bool() const { return h_ != nullptr; }
  HANDLE get() const { return h_; }
  void reset(HANDLE h = nullptr) {
    if (h_)
      ::CloseHandle(h_);
    h_ = h;
  }

private:
  HANDLE h_ = nullptr;
};

} // namespace parlin::protocol
