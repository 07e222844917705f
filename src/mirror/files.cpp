#include "base/text.h"
#include "base/unique_handle.h"
#include "mirror/errors.h"
#include "mirror/open_flags.h"
#include "mirror/parlin.h"

#include <windows.h>

#include <algorithm>

namespace parlin::fs {
namespace {

using fusehost::FileHandle;
using fusehost::kNoHandle;

using fusehost::kEINVAL;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The host never asks for more; a larger count would not fit the result.
constexpr size_t kMaxTransfer = size_t{1} << 30;

HANDLE handleOf(FileHandle fh) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fh)); }
FileHandle fileHandleOf(HANDLE h) {
  return static_cast<FileHandle>(reinterpret_cast<uintptr_t>(h));
}

int lastErrno() { return toErrno(::GetLastError()); }

HANDLE createFile(const std::wstring &path, DWORD access, DWORD disposition) {
  return ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// The shared path of Open and Create.
int openFile(const std::string &source, int flags, FileHandle &fh) {
  fh = kNoHandle;
  std::wstring wpath;
  if (DWORD err = toWinPath(source, wpath))
    return toErrno(err);
  const OpenPlan plan = planOpen(flags);
  UniqueHandle h(createFile(wpath, plan.access, plan.disposition));
  if (!h)
    return lastErrno();
  if (plan.truncate && !::SetEndOfFile(h.get())) {
    // A handle without write-data access cannot set the end; let the open itself truncate.
    // The first handle goes before the second comes, so no share conflict with ourselves.
    h.reset();
    h.reset(createFile(wpath, plan.access, TRUNCATE_EXISTING));
    if (!h)
      return lastErrno();
  }
  fh = fileHandleOf(h.release());
  return 0;
}

// A fresh record per transfer: the offset travels with the call, never via the file pointer.
OVERLAPPED positioned(int64_t off) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  return ov;
}

int setEndOfFile(HANDLE h, int64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &info, sizeof info))
    return lastErrno();
  return 0;
}

bool isDirectory(const std::wstring &path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

int Parlin::Open(std::string_view path, int flags, FileHandle &fh) {
  return openFile(realPath(path), flags, fh);
}

int Parlin::Create(std::string_view path, int, uint32_t, FileHandle &fh) {
  // Always a new file that its creator may read and write: the layer asks for create only for
  // a name it believes new, and empties existing files with open and ftruncate. The mode is
  // not applied, so a read-only mode cannot lock the creator out.
  return openFile(realPath(path), kORdwr | kOCreat | kOExcl, fh);
}

int Parlin::Mknod(std::string_view path, uint32_t mode, uint64_t) {
  std::wstring wpath;
  if (DWORD err = toWinPath(realPath(path), wpath))
    return toErrno(err);
  // Whatever node type is asked for, an empty regular file; a link at the name is not followed.
  UniqueHandle h(::CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, CREATE_NEW,
                               mknodAttributes(mode) | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    DWORD err = ::GetLastError();
    return mknodFailure(err, err == ERROR_ACCESS_DENIED && isDirectory(wpath));
  }
  return 0;
}

int Parlin::Read(std::string_view, std::span<char> buf, int64_t off, FileHandle fh) {
  // A negative offset would reach Windows as "at the file pointer" or "at the end".
  if (off < 0)
    return -kEINVAL;
  OVERLAPPED ov = positioned(off);
  DWORD done = 0;
  DWORD len = static_cast<DWORD>(std::min(buf.size(), kMaxTransfer));
  if (::ReadFile(handleOf(fh), len ? buf.data() : nullptr, len, &done, &ov))
    return static_cast<int>(done);
  DWORD err = ::GetLastError();
  return err == ERROR_HANDLE_EOF ? static_cast<int>(done) : toErrno(err);
}

int Parlin::Write(std::string_view, std::span<const char> buf, int64_t off, FileHandle fh) {
  if (off < 0)
    return -kEINVAL;
  OVERLAPPED ov = positioned(off);
  DWORD done = 0;
  DWORD len = static_cast<DWORD>(std::min(buf.size(), kMaxTransfer));
  if (::WriteFile(handleOf(fh), len ? buf.data() : nullptr, len, &done, &ov))
    return static_cast<int>(done);
  return lastErrno();
}

// The layer calls this on every close. Forcing the data to disk there is what no Windows
// program asks for (NTFS does not flush on close); Fsync does it when asked.
int Parlin::Flush(std::string_view, FileHandle) { return 0; }

int Parlin::Fsync(std::string_view, bool, FileHandle fh) {
  if (::FlushFileBuffers(handleOf(fh)))
    return 0;
  DWORD err = ::GetLastError();
  // Windows refuses to flush a handle without write access: nothing to sync there.
  return err == ERROR_ACCESS_DENIED ? 0 : toErrno(err);
}

int Parlin::Release(std::string_view, FileHandle fh) {
  return ::CloseHandle(handleOf(fh)) ? 0 : lastErrno();
}

int Parlin::Truncate(std::string_view path, int64_t size, FileHandle fh) {
  if (fh != kNoHandle)
    return setEndOfFile(handleOf(fh), size);
  std::wstring wpath;
  if (DWORD err = toWinPath(realPath(path), wpath))
    return toErrno(err);
  UniqueHandle h(::CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h)
    return lastErrno();
  return setEndOfFile(h.get(), size);
}

} // namespace parlin::fs
