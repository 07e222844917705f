// One owning type for every kind of Windows handle: a traits type says how to close it and
// which values mean "no handle".
#pragma once

#include <windows.h>

#include <utility>

namespace parlin::base {

// Our opens stand in no other program's way.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

template <typename Traits> class ScopedHandle {
public:
  using Handle = typename Traits::Handle;

  ScopedHandle() = default;
  explicit ScopedHandle(Handle h) : h_(h) {}
  ScopedHandle(const ScopedHandle &) = delete;
  ScopedHandle &operator=(const ScopedHandle &) = delete;
  ScopedHandle(ScopedHandle &&o) noexcept : h_(std::exchange(o.h_, Traits::invalid())) {}
  ScopedHandle &operator=(ScopedHandle &&o) noexcept {
    reset(std::exchange(o.h_, Traits::invalid()));
    return *this;
  }
  ~ScopedHandle() { reset(); }

  bool valid() const { return Traits::isValid(h_); }
  explicit operator bool() const { return valid(); }
  Handle get() const { return h_; }
  // Hands the handle over to its new owner (the layer's open-file record, say).
  Handle release() { return std::exchange(h_, Traits::invalid()); }
  // Closes what it holds. The last error survives, so an error path may close first and
  // read GetLastError afterwards.
  void reset(Handle h = Traits::invalid()) {
    if (valid()) {
      DWORD err = ::GetLastError();
      Traits::close(h_);
      ::SetLastError(err);
    }
    h_ = h;
  }
  // For the calls that hand a new handle out through a pointer (RegOpenKeyExW).
  Handle *receive() {
    reset();
    return &h_;
  }

private:
  Handle h_ = Traits::invalid();
};

// CreateFileW, CreateProcessW, CreateEventW...: both null and INVALID_HANDLE_VALUE mean none.
struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle invalid() { return INVALID_HANDLE_VALUE; }
  static bool isValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { ::CloseHandle(h); }
};

struct FindHandleTraits {
  using Handle = HANDLE;
  static Handle invalid() { return INVALID_HANDLE_VALUE; }
  static bool isValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { ::FindClose(h); }
};

struct RegKeyTraits {
  using Handle = HKEY;
  static Handle invalid() { return nullptr; }
  static bool isValid(Handle h) { return h != nullptr; }
  static void close(Handle h) { ::RegCloseKey(h); }
};

// Memory the system allocated for the caller with LocalAlloc (FormatMessageW,
// CommandLineToArgvW).
struct LocalMemoryTraits {
  using Handle = HLOCAL;
  static Handle invalid() { return nullptr; }
  static bool isValid(Handle h) { return h != nullptr; }
  static void close(Handle h) { ::LocalFree(h); }
};

using UniqueHandle = ScopedHandle<KernelHandleTraits>;
using UniqueFind = ScopedHandle<FindHandleTraits>;
using UniqueRegKey = ScopedHandle<RegKeyTraits>;
using UniqueLocalMemory = ScopedHandle<LocalMemoryTraits>;

} // namespace parlin::base
