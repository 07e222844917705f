/*
 * Reads size, modification time and mode of a source path into a FileInfo. Both stats first
 * convert the path with toWinPath, then bring what Windows reports into one attribute structure,
 * from which describe fills the result. On failure they return before describe, so the caller's
 * FileInfo keeps its old contents.
 */
#include "fs/stat.h"

#include "fs/text.h"
#include "fs/win_handle.h"

#include <string>

namespace parlin::fs {
namespace {

// FILETIME counts 100 ns ticks from 1601; the result counts from 1970. Division truncates towards
// zero, so earlier times need a step down to keep nanoseconds non-negative: d = -1 gives sec -1
// and 999999900 ns.
fusehost::Timespec toTimespec(const FILETIME &ft) {
  constexpr int64_t kEpochDiff = 116444736000000000;
  int64_t d =
      static_cast<int64_t>((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - kEpochDiff;
  int64_t sec = d / 10000000;
  if (d % 10000000 < 0)
    --sec;
  return {sec, (d - sec * 10000000) * 100};
}

void describe(const WIN32_FILE_ATTRIBUTE_DATA &data, FileInfo &out) {
  out.hasWinData = true;
  out.winData = data;
  out.size = static_cast<int64_t>((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  out.mtime = toTimespec(data.ftLastWriteTime);
  // A read-only directory ends up with 0444 | 0111 = 0555 plus kModeDir.
  out.mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    out.mode |= kModeDir | 0111;
}

} // namespace

unsigned long statNoFollow(std::string_view path, FileInfo &out) {
  std::wstring wide;
  if (unsigned long err = toWinPath(path, wide))
    return err;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
    return ::GetLastError();
  describe(data, out);
  return 0;
}

unsigned long statFollow(std::string_view path, FileInfo &out) {
  std::wstring wide;
  if (unsigned long err = toWinPath(path, wide))
    return err;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory could not be opened.
  // FILE_FLAG_OPEN_REPARSE_POINT is left out, so the handle is the link's final target.
  UniqueHandle h(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h)
    return ::GetLastError();
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info))
    return ::GetLastError();
  WIN32_FILE_ATTRIBUTE_DATA data{info.dwFileAttributes, info.ftCreationTime, info.ftLastAccessTime,
                                 info.ftLastWriteTime,  info.nFileSizeHigh,  info.nFileSizeLow};
  describe(data, out);
  return 0;
}

} // namespace parlin::fs
