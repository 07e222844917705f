#include "mirror/final_path.h"

#include "base/last_error.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_handle.h"
#include "mirror/errors.h"
#include "mirror/mirror.h"

namespace parlin::mirror {

base::WinError finalPathOf(HANDLE entry, std::string &out) {
  std::wstring wide(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(entry, wide.data(), static_cast<DWORD>(wide.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0)
      return base::lastError();
    if (n < wide.size()) {
      wide.resize(n);
      break;
    }
    wide.resize(n); // n counts the terminating NUL when the buffer was too small
  }
  out = base::wideToUtf8(wide);
  return base::WinError();
}

base::WinError finalPathOf(const std::string &path, std::string &out) {
  std::wstring wide;
  if (base::WinError err = base::toWinPath(path, wide))
    return err;
  base::UniqueHandle h(::CreateFileW(wide.c_str(), 0, base::kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h)
    return base::lastError();
  return finalPathOf(h.get(), out);
}

bool fusePathBelow(const std::string &finalRoot, const std::string &finalPath, std::string &out) {
  // Both come from the same call, so the root's part is spelt the same in both.
  size_t rootLength = finalRoot.size() - (!finalRoot.empty() && finalRoot.back() == '\\');
  if (finalPath.compare(0, rootLength, finalRoot, 0, rootLength) != 0)
    return false;
  if (finalPath.size() > rootLength && finalPath[rootLength] != '\\')
    return false;
  out.assign(1, '/');
  if (finalPath.size() > rootLength + 1) {
    out.append(finalPath, rootLength + 1);
    base::toFuseText(out, 1);
  }
  return true;
}

// The entry's handle when the layer gave one: 0 is what Opendir hands out, never a handle.
int Mirror::Getpath(std::string_view path, std::string &out, FileHandle fh) {
  out.clear();
  std::string finalPath;
  base::WinError err(ERROR_INVALID_HANDLE);
  if (fh != fusehost::kNoHandle && fh != 0)
    err = finalPathOf(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fh)), finalPath);
  if (err) {
    base::WidePath source;
    if (base::WinError convErr = winPath(path, source))
      return toErrno(convErr);
    // The entry itself, not what a link at the end of the path leads to.
    base::UniqueHandle h(::CreateFileW(source.c_str(), 0, base::kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
    if (!h)
      return toErrno(base::lastError());
    if ((err = finalPathOf(h.get(), finalPath)))
      return toErrno(err);
  }
  std::string finalRoot;
  if (!finalPathOf(root_, finalRoot) && fusePathBelow(finalRoot, finalPath, out))
    return 0;
  // Reached through a link or junction inside the tree: the names as the layer gave them.
  const std::string source = realPath(path);
  size_t rootLength = root_.size() - (!root_.empty() && root_.back() == '\\');
  out.assign(1, '/');
  if (source.size() > rootLength + 1) {
    out.append(source, rootLength + 1);
    base::toFuseText(out, 1);
  }
  return 0;
}

} // namespace parlin::mirror
