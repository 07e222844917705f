#include "base/last_error.h"
#include "base/unique_handle.h"
#include "mirror/errors.h"
#include "mirror/file_handle.h"
#include "mirror/mirror.h"
#include "mirror/ntdll.h"
#include "mirror/open_flags.h"
#include "mirror/stat.h"

#include <windows.h>

#include <algorithm>

namespace parlin::mirror {
namespace {

using fusehost::FileHandle;
using fusehost::kNoHandle;

using fusehost::kEINVAL;
using fusehost::kMaxTransfer;

int lastErrno() { return toErrno(base::lastError()); }

HANDLE createFile(const wchar_t *path, DWORD access, DWORD disposition) {
  return ::CreateFileW(path, access, base::kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// Opens, or for Create makes, the file at `wpath` as `flags` ask.
int openFile(const wchar_t *wpath, int flags, FileHandle &fh) {
  const OpenPlan plan = planOpen(flags);
  base::UniqueHandle h(createFile(wpath, plan.access, plan.disposition));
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

// The offset travels with each transfer, never via the file pointer, which threads share.
LARGE_INTEGER positioned(int64_t off) {
  LARGE_INTEGER at;
  at.QuadPart = off;
  return at;
}

int setEndOfFile(HANDLE h, int64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &info, sizeof info))
    return lastErrno();
  return 0;
}

bool isDirectory(const wchar_t *path) {
  DWORD attrs = ::GetFileAttributesW(path);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

int Mirror::Open(std::string_view path, int flags, FileHandle &fh) {
  fh = kNoHandle;
  base::WidePath source;
  if (base::WinError err = winPath(path, source))
    return toErrno(err);
  return openFile(source.c_str(), flags, fh);
}

int Mirror::Create(std::string_view path, int, uint32_t, FileHandle &fh) {
  // Always a new file that its creator may read and write: the layer asks for create only for
  // a name it believes new, and empties existing files with open and ftruncate. The mode is
  // not applied, so a read-only mode cannot lock the creator out.
  return Open(path, kORdwr | kOCreat | kOExcl, fh);
}

int Mirror::Mknod(std::string_view path, uint32_t mode, uint64_t) {
  // A FIFO, socket or device has no Windows form: refused, and nothing is made in its place.
  if ((mode & kModeType) != 0 && (mode & kModeType) != kModeReg)
    return -fusehost::kEPERM;
  base::WidePath source;
  if (base::WinError err = winPath(path, source))
    return toErrno(err);
  // An empty regular file; a link at the name is not followed.
  base::UniqueHandle h(
      ::CreateFileW(source.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    CREATE_NEW, mknodAttributes(mode) | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    base::WinError err = base::lastError();
    return mknodFailure(err, err.code() == ERROR_ACCESS_DENIED && isDirectory(source.c_str()));
  }
  return 0;
}

int Mirror::Read(std::string_view, std::span<char> buf, int64_t off, FileHandle fh) {
  // A negative offset would reach Windows as "at the file pointer" or "at the end".
  if (off < 0)
    return -kEINVAL;
  LARGE_INTEGER at = positioned(off);
  NtIoStatus io{};
  auto len = static_cast<ULONG>(std::min(buf.size(), kMaxTransfer));
  LONG status = NtReadFile(winHandleOf(fh), nullptr, nullptr, nullptr, &io,
                           len ? buf.data() : nullptr, len, &at, nullptr);
  if (status == kStatusEndOfFile)
    return 0;
  if (status != 0)
    return toErrno(winErrorOf(status));
  return static_cast<int>(io.information);
}

int Mirror::Write(std::string_view, std::span<const char> buf, int64_t off, FileHandle fh) {
  if (off < 0)
    return -kEINVAL;
  LARGE_INTEGER at = positioned(off);
  NtIoStatus io{};
  auto len = static_cast<ULONG>(std::min(buf.size(), kMaxTransfer));
  LONG status = NtWriteFile(winHandleOf(fh), nullptr, nullptr, nullptr, &io,
                            len ? buf.data() : nullptr, len, &at, nullptr);
  if (status != 0)
    return toErrno(winErrorOf(status));
  return static_cast<int>(io.information);
}

// The layer calls this on every close. Forcing the data to disk there is what no Windows
// program asks for (NTFS does not flush on close); Fsync does it when asked.
int Mirror::Flush(std::string_view, FileHandle) { return 0; }

int Mirror::Fsync(std::string_view, bool, FileHandle fh) {
  if (::FlushFileBuffers(winHandleOf(fh)))
    return 0;
  base::WinError err = base::lastError();
  // Windows refuses to flush a handle without write access: nothing to sync there.
  return err.code() == ERROR_ACCESS_DENIED ? 0 : toErrno(err);
}

int Mirror::Release(std::string_view, FileHandle fh) {
  return ::CloseHandle(winHandleOf(fh)) ? 0 : lastErrno();
}

int Mirror::Truncate(std::string_view path, int64_t size, FileHandle fh) {
  if (fh != kNoHandle)
    return setEndOfFile(winHandleOf(fh), size);
  base::WidePath source;
  if (base::WinError err = winPath(path, source))
    return toErrno(err);
  base::UniqueHandle h(::CreateFileW(source.c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h)
    return lastErrno();
  return setEndOfFile(h.get(), size);
}

} // namespace parlin::mirror
