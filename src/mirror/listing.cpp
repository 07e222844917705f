#include "base/last_error.h"
#include "base/text.h"
#include "base/unique_handle.h"
#include "mirror/errors.h"
#include "mirror/mirror.h"
#include "mirror/stat.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace parlin::mirror {
namespace {

inline constexpr size_t kBatchBytes = 64 * 1024;

// 8-byte aligned, as the directory records require.
using Batch = std::unique_ptr<uint64_t[]>;

bool isDotOrDotDot(std::wstring_view name) { return name == L"." || name == L".."; }

// Calls `f` with every record of one batch.
template <typename F> void forEachRecord(const Batch &batch, F f) {
  const auto *bytes = reinterpret_cast<const std::byte *>(batch.get());
  for (size_t at = 0;;) {
    const auto *rec = reinterpret_cast<const FILE_FULL_DIR_INFO *>(bytes + at);
    f(*rec);
    if (rec->NextEntryOffset == 0)
      return;
    at += rec->NextEntryOffset;
  }
}

// Reads the whole listing in Windows' order, keeping the records as Windows wrote them: they
// hold every entry's attributes, size and times, so no entry costs a query of its own.
base::WinError readBatches(HANDLE dir, std::vector<Batch> &batches) {
  for (bool first = true;; first = false) {
    batches.push_back(std::make_unique<uint64_t[]>(kBatchBytes / sizeof(uint64_t)));
    if (!::GetFileInformationByHandleEx(dir, FileFullDirectoryInfo, batches.back().get(),
                                        kBatchBytes)) {
      base::WinError err = base::lastError();
      batches.pop_back();
      if (err.code() == ERROR_NO_MORE_FILES || (first && err.code() == ERROR_FILE_NOT_FOUND))
        return base::WinError();
      return err;
    }
  }
}

} // namespace

// Only checks the entry: no handle survives between calls, so 0 is the handle.
int Mirror::Opendir(std::string_view path, FileHandle &fh) {
  fh = fusehost::kNoHandle;
  base::WidePath source;
  if (base::WinError err = winPath(path, source))
    return toErrno(err);
  FileInfo info;
  if (base::WinError err = statFollow(source.c_str(), info))
    return toErrno(err);
  if (!info.isDir())
    return -fusehost::kENOTDIR;
  fh = 0;
  return 0;
}

// Offset and handle are ignored: every call lists the whole directory from its start. Each
// entry comes with the stat Getattr would give it, so that the layer need not ask; a reparse
// point comes without one (the layer asks Getattr about links anyway), and so does "..".
int Mirror::Readdir(std::string_view path, fusehost::DirFiller fill, int64_t, FileHandle) {
  base::WidePath source;
  if (base::WinError err = winPath(path, source))
    return toErrno(err);
  std::vector<Batch> batches;
  FileInfo self;
  {
    base::UniqueHandle dir(::CreateFileW(source.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir)
      return toErrno(base::lastError());
    if (base::WinError err = readBatches(dir.get(), batches))
      return toErrno(err);
    // After the read, which may have moved the directory's access time.
    if (base::WinError err = statHandle(dir.get(), self))
      return toErrno(err);
  }
  Stat st;
  fillStat(st, self, inodeNumber(path));
  fill(".", &st, 0);
  fill("..", nullptr, 0);
  std::string name; // reused: an entry allocates only when its name is the longest yet
  bool accepted = true;
  for (const Batch &batch : batches) {
    forEachRecord(batch, [&](const FILE_FULL_DIR_INFO &rec) {
      std::wstring_view wname(rec.FileName, rec.FileNameLength / sizeof(wchar_t));
      if (!accepted || isDotOrDotDot(wname))
        return;
      name.clear();
      base::appendFuseText(wname, name);
      if (rec.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        accepted = fill(name.c_str(), nullptr, 0);
        return;
      }
      FileInfo info;
      describeAttributes(attributeData(rec.FileAttributes, rec.CreationTime, rec.LastAccessTime,
                                       rec.LastWriteTime, rec.EndOfFile),
                         0, info);
      info.allocation = rec.AllocationSize.QuadPart;
      fillStat(st, info, inodeNumber(path, name));
      accepted = fill(name.c_str(), &st, 0);
    });
    if (!accepted)
      break;
  }
  return 0;
}

int Mirror::Releasedir(std::string_view, FileHandle) { return 0; }

int Mirror::Fsyncdir(std::string_view, bool, FileHandle) { return 0; }

} // namespace parlin::mirror
