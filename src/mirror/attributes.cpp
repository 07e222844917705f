// What the layer reads of an entry and its volume, and what it may set: attributes and times.
#include "mirror/attributes.h"

#include "base/last_error.h"
#include "base/path.h"
#include "base/unique_handle.h"
#include "mirror/errors.h"
#include "mirror/file_handle.h"
#include "mirror/filetime.h"
#include "mirror/mirror.h"
#include "mirror/on_path.h"
#include "mirror/stat.h"
#include "mirror/times.h"
#include "mirror/volume.h"

namespace parlin::mirror {

void Mirror::fillStat(Stat &st, const FileInfo &info, uint64_t inode) {
  st.st_ino = inode;
  st.st_size = info.size;
  st.st_mtim = info.mtime;
  const WIN32_FILE_ATTRIBUTE_DATA &w = info.winData;
  st.st_atim = ticksToTimespec(
      fileTimeTicks(w.ftLastAccessTime.dwLowDateTime, w.ftLastAccessTime.dwHighDateTime));
  st.st_birthtim = ticksToTimespec(
      fileTimeTicks(w.ftCreationTime.dwLowDateTime, w.ftCreationTime.dwHighDateTime));
  st.st_flags = stFlagsOf(w.dwFileAttributes);
  st.st_ctim = info.mtime;
  uint32_t type = info.isDir() ? kModeDir : info.isLink() ? kModeLink : kModeReg;
  st.st_mode = (info.mode & 0777) | type;
  // du and cp --sparse read st_blocks; a file whose allocation is unknown counts as full.
  int64_t bytes = info.isDir() ? 0 : info.allocation >= 0 ? info.allocation : info.size;
  st.st_blocks = (bytes + 511) / 512;
  st.st_nlink = 1;
  st.st_uid = 0;
  st.st_gid = 0;
}

// With a handle, the open file itself: the layer passes the path it was opened with, which a
// rename or a delete since then has made stale. That path still names it for st_ino.
int Mirror::Getattr(std::string_view path, Stat &st, FileHandle fh) {
  FileInfo info;
  base::WinError err;
  if (isFileHandle(fh)) {
    err = statHandle(winHandleOf(fh), info);
  } else {
    // "LINK/." is the layer's question where a link leads; the root is a directory even where
    // it is itself a link or junction.
    bool follow = path.ends_with("/.") || base::isFuseRoot(path);
    base::WidePath source;
    err = winPath(path, source);
    if (!err)
      err = follow ? statFollow(source.c_str(), info) : statNoFollow(source.c_str(), info);
  }
  if (err)
    return toErrno(err);
  fillStat(st, info, inodeNumber(path));
  return 0;
}

namespace {

// Whether the entry itself (a link, not its target) could be deleted now: a trial open for
// delete that leaves others every kind of sharing, so that only a holder refusing delete
// sharing, or the entry's protection, says no. A read-only file passes: Unlink clears it.
base::WinError tryDeleteAccess(const wchar_t *path) {
  base::UniqueHandle h(::CreateFileW(path, DELETE, base::kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
  return h ? base::WinError() : base::lastError();
}

} // namespace

// Beyond the delete bit only reachability counts: attributes and access lists are not
// consulted.
int Mirror::Access(std::string_view path, uint32_t mask) {
  base::WidePath source;
  if (base::WinError err = winPath(path, source))
    return toErrno(err);
  if (mask & fusehost::kDeleteOk) {
    if (base::WinError err = tryDeleteAccess(source.c_str()))
      return toErrno(err);
    if ((mask & ~fusehost::kDeleteOk) == 0)
      return 0;
  }
  FileInfo info;
  return toErrno(statFollow(source.c_str(), info));
}

int Mirror::Statfs(std::string_view path, Statvfs &st) {
  base::WidePath source;
  if (base::WinError err = winPath(path, source))
    return toErrno(err);
  ULARGE_INTEGER available, total, free;
  if (!::GetDiskFreeSpaceExW(source.c_str(), &available, &total, &free))
    return toErrno(base::lastError());
  fillStatvfs(st, available.QuadPart, total.QuadPart, free.QuadPart);
  return 0;
}

namespace {

// Rewrites the entry's attributes as `update` makes them from the current ones. Attributes
// that stay as they are are not written: tar and cp set the mode each file already has.
template <typename Update> base::WinError updateAttributes(const wchar_t *path, Update update) {
  DWORD attrs = ::GetFileAttributesW(path);
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return base::lastError();
  // FILE_ATTRIBUTE_NORMAL is "none" spelt otherwise.
  auto none = [](DWORD a) { return a == FILE_ATTRIBUTE_NORMAL ? DWORD{0} : a; };
  DWORD wanted = update(attrs);
  if (none(wanted) != none(attrs) && !setAttributes(path, wanted))
    return base::lastError();
  return base::WinError();
}

FILETIME asFiletime(uint64_t v) {
  return {static_cast<DWORD>(v & 0xFFFFFFFF), static_cast<DWORD>(v >> 32)};
}

// Attribute access alone takes part in no sharing check, so open handles never refuse it.
base::WinError openForWriteAttributes(const wchar_t *path, base::UniqueHandle &h) {
  h.reset(::CreateFileW(path, FILE_WRITE_ATTRIBUTES, base::kShareAll, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h ? base::WinError() : base::lastError();
}

base::WinError setTimes(const wchar_t *path, uint64_t access, uint64_t write) {
  base::UniqueHandle h;
  if (base::WinError err = openForWriteAttributes(path, h))
    return err;
  FILETIME a = asFiletime(access), w = asFiletime(write);
  // A null time is left unchanged, like a FILETIME of 0; the creation time never changes.
  if (!::SetFileTime(h.get(), nullptr, access ? &a : nullptr, write ? &w : nullptr))
    return base::lastError();
  return base::WinError();
}

// One time of the basic information; the zeros of every other field leave it unchanged.
base::WinError setBasicTime(const wchar_t *path, fusehost::Timespec time,
                            LARGE_INTEGER FILE_BASIC_INFO::*field) {
  uint64_t filetime = 0;
  if (base::WinError err = toFiletime(time, filetime))
    return err;
  base::UniqueHandle h;
  if (base::WinError err = openForWriteAttributes(path, h))
    return err;
  FILE_BASIC_INFO info{};
  (info.*field).QuadPart = static_cast<LONGLONG>(filetime);
  if (!::SetFileInformationByHandle(h.get(), FileBasicInfo, &info, sizeof info))
    return base::lastError();
  return base::WinError();
}

} // namespace

int Mirror::Chmod(std::string_view path, uint32_t mode) {
  const bool readOnly = !(mode & kModeOwnerWrite);
  return onPath(*this, path, [readOnly](const base::WidePath &p) {
    return updateAttributes(p.c_str(), [readOnly](DWORD attrs) -> DWORD {
      return readOnly ? attrs | FILE_ATTRIBUTE_READONLY : attrs & ~DWORD{FILE_ATTRIBUTE_READONLY};
    });
  });
}

int Mirror::Chown(std::string_view, uint32_t, uint32_t) { return -fusehost::kENOSYS; }

int Mirror::Utimens(std::string_view path, std::span<const Timespec> times) {
  if (times.size() < 2)
    return -fusehost::kEINVAL;
  uint64_t access = 0, write = 0;
  // Both times are checked before anything is opened: a bad one changes nothing.
  if (base::WinError err = toFiletime(times[0], access))
    return toErrno(err);
  if (base::WinError err = toFiletime(times[1], write))
    return toErrno(err);
  return onPath(*this, path,
                [&](const base::WidePath &p) { return setTimes(p.c_str(), access, write); });
}

int Mirror::Chflags(std::string_view path, uint32_t flags) {
  return onPath(*this, path, [flags](const base::WidePath &p) {
    return updateAttributes(
        p.c_str(), [flags](DWORD attrs) -> DWORD { return attributesWithFlags(attrs, flags); });
  });
}

int Mirror::Setcrtime(std::string_view path, const Timespec &time) {
  return onPath(*this, path, [&](const base::WidePath &p) {
    return setBasicTime(p.c_str(), time, &FILE_BASIC_INFO::CreationTime);
  });
}

int Mirror::Setchgtime(std::string_view path, const Timespec &time) {
  return onPath(*this, path, [&](const base::WidePath &p) {
    return setBasicTime(p.c_str(), time, &FILE_BASIC_INFO::ChangeTime);
  });
}

int Mirror::Setxattr(std::string_view, std::string_view, std::span<const char>, int) {
  return -fusehost::kENOSYS;
}

int Mirror::Getxattr(std::string_view, std::string_view, std::string &value) {
  value.clear();
  return -fusehost::kENOSYS;
}

int Mirror::Removexattr(std::string_view, std::string_view) { return -fusehost::kENOSYS; }

int Mirror::Listxattr(std::string_view, fusehost::XattrFiller) { return -fusehost::kENOSYS; }

} // namespace parlin::mirror
