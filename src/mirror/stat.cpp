#include "mirror/stat.h"

#include "base/last_error.h"
#include "base/text.h"
#include "base/unique_handle.h"
#include "common/name_rules.h"
#include "mirror/filetime.h"
#include "mirror/ntdll.h"

#include <string>
#include <string_view>

namespace parlin::mirror {
namespace {

fusehost::Timespec toTimespec(const FILETIME &ft) {
  return ticksToTimespec(fileTimeTicks(ft.dwLowDateTime, ft.dwHighDateTime));
}

// Opens the entry for its attributes only; `flags` decides whether a link is followed.
base::UniqueHandle openForAttributes(const wchar_t *path, DWORD flags) {
  return base::UniqueHandle(::CreateFileW(
      path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
}

base::WinError readTag(HANDLE h, FILE_ATTRIBUTE_TAG_INFO &tag) {
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
    return base::lastError();
  return base::WinError();
}

base::WinError reparseTagOf(const wchar_t *path, uint32_t &tag) {
  base::UniqueHandle h = openForAttributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h)
    return base::lastError();
  FILE_ATTRIBUTE_TAG_INFO info;
  if (base::WinError err = readTag(h.get(), info))
    return err;
  tag = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.ReparseTag : 0;
  return base::WinError();
}

// The final target of a name surrogate; fails when it cannot be opened (a dangling link).
base::WinError describeTarget(const wchar_t *path, FileInfo &out) {
  base::UniqueHandle h = openForAttributes(path, 0);
  if (!h)
    return base::lastError();
  return statHandle(h.get(), out);
}

// A wildcard in the name would make the search match other entries.
base::WinError describeFromDirectoryEntry(const wchar_t *path, FileInfo &out) {
  std::wstring_view p(path);
  if (p.find_first_of(L"*?", p.find_last_of(L'\\') + 1) != std::wstring_view::npos)
    return base::WinError(ERROR_SHARING_VIOLATION);
  WIN32_FIND_DATAW found;
  base::UniqueFind find(::FindFirstFileW(path, &found));
  if (!find.valid())
    return base::WinError(ERROR_SHARING_VIOLATION);
  return describeDirectoryEntry(found, out);
}

// The entry's own record by name, a link's included, as GetFileAttributesExW finds it, and
// its allocation. Only the extended form (\\?\) passes to the native form as it stands,
// without Windows' rewriting of names; any other goes through GetFileAttributesExW, which
// leaves the allocation unknown (-1).
base::WinError queryByName(const wchar_t *path, WIN32_FILE_ATTRIBUTE_DATA &data,
                           int64_t &allocation) {
  constexpr std::wstring_view kExtended = L"\\\\?\\", kNative = L"\\??\\";
  constexpr ULONG kCaseInsensitive = 0x40;
  allocation = -1;
  std::wstring_view p(path);
  if (!p.starts_with(kExtended))
    return ::GetFileAttributesExW(path, GetFileExInfoStandard, &data) ? base::WinError()
                                                                      : base::lastError();
  base::WidePath native;
  native.append(kNative);
  native.append(p.substr(kExtended.size()));
  const size_t bytes = native.size() * sizeof(wchar_t);
  if (bytes > UNICODE_STRING_MAX_BYTES)
    return base::WinError(ERROR_FILENAME_EXCED_RANGE);
  const NtCountedString name{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes),
                             native.c_str()};
  const NtObjectAttributes attributes{sizeof attributes, nullptr, &name,
                                      kCaseInsensitive,  nullptr, nullptr};
  NtNetworkOpenInformation record;
  if (LONG status = NtQueryFullAttributesFile(&attributes, &record); status < 0)
    return winErrorOf(status);
  data = attributeData(record.fileAttributes, record.creationTime, record.lastAccessTime,
                       record.lastWriteTime, record.endOfFile);
  allocation = record.allocationSize.QuadPart;
  return base::WinError();
}

base::WinError stat(const wchar_t *wide, bool follow, FileInfo &out) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  int64_t allocation;
  if (base::WinError err = queryByName(wide, data, allocation)) {
    if (err.code() == ERROR_SHARING_VIOLATION)
      return describeFromDirectoryEntry(wide, out);
    return err;
  }
  // A plain entry costs this one query; only a reparse point is opened for its tag.
  uint32_t tag = 0;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (base::WinError err = reparseTagOf(wide, tag))
      return err;
    if (follow && isNameSurrogate(data.dwFileAttributes, tag))
      return describeTarget(wide, out);
  }
  describeAttributes(data, tag, out);
  out.allocation = allocation;
  return base::WinError();
}

base::WinError stat(std::string_view path, bool follow, FileInfo &out) {
  std::wstring wide;
  if (base::WinError err = base::toWinPath(path, wide))
    return err;
  return stat(wide.c_str(), follow, out);
}

} // namespace

void describeAttributes(const WIN32_FILE_ATTRIBUTE_DATA &data, uint32_t reparseTag, FileInfo &out) {
  out.winData = data;
  out.size = static_cast<int64_t>((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
  out.mtime = toTimespec(data.ftLastWriteTime);
  out.mode = classifyMode(data.dwFileAttributes, reparseTag);
}

base::WinError describeDirectoryEntry(const WIN32_FIND_DATAW &found, FileInfo &out) {
  if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return base::WinError(ERROR_SHARING_VIOLATION);
  WIN32_FILE_ATTRIBUTE_DATA data{found.dwFileAttributes, found.ftCreationTime,
                                 found.ftLastAccessTime, found.ftLastWriteTime,
                                 found.nFileSizeHigh,    found.nFileSizeLow};
  describeAttributes(data, 0, out);
  return base::WinError();
}

base::WinError statHandle(HANDLE h, FileInfo &out) {
  // Two queries of the file alone. GetFileInformationByHandle would also ask the volume for
  // its serial number, which no stat needs and which costs far more than both (about 0.5 ms
  // under Wine): the layer makes this call before every write.
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
    return base::lastError();
  // A handle's entry can itself be a reparse point that is no surrogate (a deduplicated file).
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (base::WinError err = readTag(h, tag))
      return err;
  }
  describeAttributes(attributeData(basic.FileAttributes, basic.CreationTime, basic.LastAccessTime,
                                   basic.LastWriteTime, standard.EndOfFile),
                     tag.ReparseTag, out);
  out.allocation = standard.AllocationSize.QuadPart;
  return base::WinError();
}

uint64_t inodeNumber(std::string_view fusePath) { return inodeNumber(fusePath, {}); }

uint64_t inodeNumber(std::string_view dirPath, std::string_view name) {
  names::PathHash hash;
  hash.add(dirPath);
  if (!name.empty()) {
    if (dirPath.empty() || dirPath.back() != '/')
      hash.add("/");
    hash.add(name);
  }
  return hash.value();
}

base::WinError statNoFollow(const wchar_t *path, FileInfo &out) { return stat(path, false, out); }

base::WinError statFollow(const wchar_t *path, FileInfo &out) { return stat(path, true, out); }

base::WinError statNoFollow(std::string_view path, FileInfo &out) { return stat(path, false, out); }

base::WinError statFollow(std::string_view path, FileInfo &out) { return stat(path, true, out); }

} // namespace parlin::mirror
