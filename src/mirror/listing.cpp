#include "base/last_error.h"
#include "base/text.h"
#include "base/unique_handle.h"
#include "mirror/errors.h"
#include "mirror/parlin.h"
#include "mirror/stat.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace parlin::fs {
namespace {

inline constexpr size_t kBatchBytes = 64 * 1024;

bool isDotOrDotDot(std::wstring_view name) { return name == L"." || name == L".."; }

// Appends every name of one batch to `names`, each followed by a NUL; the layer wants
// NUL-terminated names, and one growing string costs no allocation per entry.
void appendBatch(const std::byte *batch, std::string &names) {
  for (size_t at = 0;;) {
    const auto *rec = reinterpret_cast<const FILE_FULL_DIR_INFO *>(batch + at);
    std::wstring_view name(rec->FileName, rec->FileNameLength / sizeof(wchar_t));
    if (!isDotOrDotDot(name)) {
      appendFuseText(name, names);
      names.push_back('\0');
    }
    if (rec->NextEntryOffset == 0)
      return;
    at += rec->NextEntryOffset;
  }
}

// Reads the whole listing in Windows' order, without the directory's own "." and "..".
unsigned long readNames(HANDLE dir, std::string &names) {
  // 8-byte aligned, as the directory records require.
  auto buffer = std::make_unique<uint64_t[]>(kBatchBytes / sizeof(uint64_t));
  auto *batch = reinterpret_cast<std::byte *>(buffer.get());
  for (bool first = true;; first = false) {
    if (!::GetFileInformationByHandleEx(dir, FileFullDirectoryInfo, batch, kBatchBytes)) {
      unsigned long err = lastError();
      if (err == ERROR_NO_MORE_FILES || (first && err == ERROR_FILE_NOT_FOUND))
        return 0;
      return err;
    }
    appendBatch(batch, names);
  }
}

} // namespace

// Only checks the entry: no handle survives between calls, so 0 is the handle.
int Parlin::Opendir(std::string_view path, FileHandle &fh) {
  fh = fusehost::kNoHandle;
  FileInfo info;
  if (unsigned long err = statFollow(realPath(path), info))
    return toErrno(err);
  if (!info.isDir())
    return -fusehost::kENOTDIR;
  fh = 0;
  return 0;
}

// Offset and handle are ignored: every call lists the whole directory from its start.
int Parlin::Readdir(std::string_view path, fusehost::DirFiller fill, int64_t, FileHandle) {
  std::wstring wide;
  if (unsigned long err = toWinPath(realPath(path), wide))
    return toErrno(err);
  std::string names;
  {
    UniqueHandle dir(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir)
      return toErrno(lastError());
    if (unsigned long err = readNames(dir.get(), names))
      return toErrno(err);
  }
  fill(".", nullptr, 0);
  fill("..", nullptr, 0);
  for (size_t at = 0; at < names.size();) {
    const char *name = names.c_str() + at;
    if (!fill(name, nullptr, 0))
      break;
    at += std::char_traits<char>::length(name) + 1;
  }
  return 0;
}

int Parlin::Releasedir(std::string_view, FileHandle) { return 0; }

int Parlin::Fsyncdir(std::string_view, bool, FileHandle) { return 0; }

} // namespace parlin::fs
