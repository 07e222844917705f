// The layer's file handle is the Windows handle the mirror opened.
#pragma once

#include "fusehost/fuse_file_system.h"

#include <windows.h>

#include <cstdint>

namespace parlin::mirror {

inline HANDLE winHandleOf(fusehost::FileHandle fh) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fh));
}

inline fusehost::FileHandle fileHandleOf(HANDLE h) {
  return static_cast<fusehost::FileHandle>(reinterpret_cast<uintptr_t>(h));
}

// Directories are opened without a handle of their own: theirs is 0, which no file has.
constexpr bool isFileHandle(fusehost::FileHandle fh) {
  return fh != fusehost::kNoHandle && fh != 0;
}

} // namespace parlin::mirror
