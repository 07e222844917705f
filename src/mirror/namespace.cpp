// Operations that change the shape of the source tree, and reading links. Each failure keeps
// its Windows code until toErrno.
#include "base/last_error.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_handle.h"
#include "mirror/attributes.h"
#include "mirror/errors.h"
#include "mirror/final_path.h"
#include "mirror/link_target.h"
#include "mirror/mirror.h"
#include "mirror/on_path.h"
#include "mirror/reparse.h"
#include "mirror/stat.h"

#include <windows.h>
#include <winioctl.h>

#include <vector>

namespace parlin::mirror {
namespace {

// Removes a file, an empty directory or a link itself. The code reported is that of the
// call that fits the entry, so a non-empty directory gives ENOTEMPTY. Only one of the two calls
// can fit an entry, so `directoryFirst` changes no outcome: it saves the failing call where the
// caller expects a directory.
base::WinError removeEntry(const wchar_t *path, bool directoryFirst) {
  auto attempt = [&](bool directory) -> base::WinError {
    BOOL ok = directory ? ::RemoveDirectoryW(path) : ::DeleteFileW(path);
    return ok ? base::WinError() : base::lastError();
  };
  base::WinError first = attempt(directoryFirst);
  if (!first)
    return base::WinError();
  base::WinError second = attempt(!directoryFirst);
  if (!second)
    return base::WinError();
  base::WinError fileError = directoryFirst ? second : first;
  base::WinError dirError = directoryFirst ? first : second;
  if (fileError == dirError)
    return fileError;
  DWORD attrs = ::GetFileAttributesW(path);
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return fileError;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY)
    return dirError;
  if (!(attrs & FILE_ATTRIBUTE_READONLY))
    return fileError;
  if (!setAttributes(path, attrs & ~DWORD{FILE_ATTRIBUTE_READONLY}))
    return base::lastError();
  if (::DeleteFileW(path))
    return base::WinError();
  base::WinError retryError = base::lastError();
  // A delete that failed must not leave the file writable.
  setAttributes(path, attrs);
  return retryError;
}

// `link` is the source path of `wideLink`, for resolving the target.
base::WinError makeSymlink(const std::string &link, const base::WidePath &wideLink,
                           const std::string &target) {
  bool directory = isDirectoryLink(link, target, [](const std::string &p) {
    FileInfo info;
    return !statFollow(p, info) && info.isDir();
  });
  std::wstring wideTarget;
  if (base::WinError err = base::toWinPath(target, wideTarget))
    return err;
  DWORD flags = directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  // Older systems reject the unprivileged flag itself: try once without it.
  if (::CreateSymbolicLinkW(wideLink.c_str(), wideTarget.c_str(),
                            flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return base::WinError();
  if (::CreateSymbolicLinkW(wideLink.c_str(), wideTarget.c_str(), flags))
    return base::WinError();
  return base::lastError();
}

base::WinError readLink(const wchar_t *path, std::string &target) {
  base::UniqueHandle h(::CreateFileW(path, 0, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                     nullptr));
  if (!h)
    return base::lastError();
  std::vector<unsigned char> buf(kMaxReparseDataSize);
  DWORD got = 0;
  if (!::DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                         static_cast<DWORD>(buf.size()), &got, nullptr))
    return base::lastError();
  return parseReparseBuffer(buf.data(), got, target);
}

// After a rename between names that differ only in case: where the file system kept the old
// spelling while reporting success (Wine does), the rename goes through a temporary name.
base::WinError settleCase(const base::WidePath &from, const base::WidePath &to) {
  if (from.view() == to.view() ||
      ::CompareStringOrdinal(from.data(), static_cast<int>(from.size()), to.data(),
                             static_cast<int>(to.size()), TRUE) != CSTR_EQUAL)
    return base::WinError();
  const std::wstring_view wanted = to.view().substr(to.rfind(L'\\') + 1);
  WIN32_FIND_DATAW found;
  {
    base::UniqueFind find(::FindFirstFileW(to.c_str(), &found));
    if (!find.valid() || wanted == found.cFileName)
      return base::WinError();
  }
  const std::wstring temporary = std::wstring(from.view()) + L".parlin-case-" +
                                 std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(::GetCurrentThreadId());
  if (!::MoveFileExW(from.c_str(), temporary.c_str(), 0))
    return base::lastError();
  if (::MoveFileExW(temporary.c_str(), to.c_str(), 0))
    return base::WinError();
  base::WinError err = base::lastError();
  ::MoveFileExW(temporary.c_str(), from.c_str(), 0);
  return err;
}

base::WinError outcome(BOOL ok) { return ok ? base::WinError() : base::lastError(); }

} // namespace

int Mirror::Mkdir(std::string_view path, uint32_t) {
  // The mode has no Windows counterpart: the directory gets the default security.
  return onPath(*this, path, [](const base::WidePath &p) {
    return outcome(::CreateDirectoryW(p.c_str(), nullptr));
  });
}

int Mirror::Unlink(std::string_view path) {
  return onPath(*this, path, [](const base::WidePath &p) { return removeEntry(p.c_str(), false); });
}

int Mirror::Rmdir(std::string_view path) {
  return onPath(*this, path, [](const base::WidePath &p) { return removeEntry(p.c_str(), true); });
}

int Mirror::Link(std::string_view oldpath, std::string_view newpath) {
  return onPaths(*this, oldpath, newpath, [](const base::WidePath &from, const base::WidePath &to) {
    return outcome(::CreateHardLinkW(to.c_str(), from.c_str(), nullptr));
  });
}

// The link's source path in UTF-8 too: where a relative target leads is worked out on it.
int Mirror::Symlink(std::string_view target, std::string_view newpath) {
  std::string windowsTarget;
  if (base::WinError err = windowsLinkTarget(target, windowsTarget))
    return toErrno(err);
  return onPath(*this, newpath, [&](const base::WidePath &link) {
    return makeSymlink(realPath(newpath), link, windowsTarget);
  });
}

int Mirror::Readlink(std::string_view path, std::string &target) {
  target.clear();
  // The root is shown as a directory, also where it is itself a link or junction.
  if (base::isFuseRoot(path))
    return -fusehost::kEINVAL;
  std::string windowsTarget;
  if (int err = onPath(*this, path, [&](const base::WidePath &link) {
        return readLink(link.c_str(), windowsTarget);
      }))
    return err;
  // The target text is relative to the link's place in the source, in UTF-8.
  const std::string link = realPath(path);
  base::WinError err = posixLinkTarget(root_, link, windowsTarget, target);
  std::string finalRoot;
  if (err.code() == ERROR_CANT_RESOLVE_FILENAME && !finalPathOf(root_, finalRoot)) {
    // The root may lead elsewhere itself: a target under the place it leads to is inside.
    size_t rootLength = root_.size() - (root_.back() == '\\');
    err = posixLinkTarget(finalRoot, finalRoot + link.substr(rootLength), windowsTarget, target);
  }
  if (err)
    target.clear();
  return toErrno(err);
}

int Mirror::Rename(std::string_view oldpath, std::string_view newpath) {
  return onPaths(*this, oldpath, newpath, [](const base::WidePath &from, const base::WidePath &to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
      return base::lastError();
    return settleCase(from, to);
  });
}

} // namespace parlin::mirror
