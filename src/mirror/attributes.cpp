#include "base/last_error.h"
#include "base/path.h"
#include "base/unique_handle.h"
#include "mirror/errors.h"
#include "mirror/file_handle.h"
#include "mirror/filetime.h"
#include "mirror/parlin.h"
#include "mirror/stat.h"
#include "mirror/volume.h"

namespace parlin::fs {

void Parlin::fillStat(Stat &st, const FileInfo &info, uint64_t inode) {
  st.st_ino = inode;
  st.st_size = info.size;
  st.st_mtim = info.mtime;
  st.st_flags = 0;
  if (info.hasWinData) {
    const WIN32_FILE_ATTRIBUTE_DATA &w = info.winData;
    st.st_atim = ticksToTimespec(
        fileTimeTicks(w.ftLastAccessTime.dwLowDateTime, w.ftLastAccessTime.dwHighDateTime));
    st.st_birthtim = ticksToTimespec(
        fileTimeTicks(w.ftCreationTime.dwLowDateTime, w.ftCreationTime.dwHighDateTime));
    st.st_flags = stFlagsOf(w.dwFileAttributes);
  } else {
    st.st_atim = info.mtime;
    st.st_birthtim = info.mtime;
  }
  st.st_ctim = info.mtime;
  uint32_t type = info.isDir() ? kModeDir : info.isLink() ? kModeLink : kModeReg;
  st.st_mode = (info.mode & 0777) | type;
  // du and cp --sparse read st_blocks; a file whose allocation is unknown counts as full.
  bool allocated = info.allocation >= 0 && info.size >= kAllocationShownFrom;
  int64_t bytes = info.isDir() ? 0 : allocated ? info.allocation : info.size;
  st.st_blocks = (bytes + 511) / 512;
  st.st_nlink = 1;
  st.st_uid = 0;
  st.st_gid = 0;
}

// With a handle, the open file itself: the layer passes the path it was opened with, which a
// rename or a delete since then has made stale. That path still names it for st_ino.
int Parlin::Getattr(std::string_view path, Stat &st, FileHandle fh) {
  FileInfo info;
  unsigned long err = 0;
  if (isFileHandle(fh)) {
    err = statHandle(winHandleOf(fh), info);
  } else {
    // "LINK/." is the layer's question where a link leads; the root is a directory even where
    // it is itself a link or junction.
    bool follow = path.ends_with("/.") || isFuseRoot(path);
    WidePath source;
    err = winPath(path, source);
    if (!err)
      err = follow ? statFollow(source.c_str(), info) : statNoFollow(source.c_str(), info);
    // A followed link describes its target, whose allocation the link's path cannot open.
    if (!err && !follow)
      learnAllocation(source.c_str(), info);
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
unsigned long tryDeleteAccess(const wchar_t *path) {
  UniqueHandle h(::CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return h ? ERROR_SUCCESS : lastError();
}

} // namespace

// Beyond the delete bit only reachability counts: attributes and access lists are not
// consulted.
int Parlin::Access(std::string_view path, uint32_t mask) {
  WidePath source;
  if (unsigned long err = winPath(path, source))
    return toErrno(err);
  if (mask & fusehost::kDeleteOk) {
    if (unsigned long err = tryDeleteAccess(source.c_str()))
      return toErrno(err);
    if ((mask & ~fusehost::kDeleteOk) == 0)
      return 0;
  }
  FileInfo info;
  return toErrno(statFollow(source.c_str(), info));
}

int Parlin::Statfs(std::string_view path, Statvfs &st) {
  WidePath source;
  if (unsigned long err = winPath(path, source))
    return toErrno(err);
  ULARGE_INTEGER available, total, free;
  if (!::GetDiskFreeSpaceExW(source.c_str(), &available, &total, &free))
    return toErrno(lastError());
  fillStatvfs(st, available.QuadPart, total.QuadPart, free.QuadPart);
  return 0;
}

} // namespace parlin::fs
