/*
 * Builds the files and folders the benchmark works on, under a root in the temporary folder that
 * carries the process id. The constructor does all the making and keeps the result for ok()
 * instead of throwing. make() stops at the first step that fails; the destructor still tries every
 * name, so a half-made tree is removed too.
 */
#include "work_tree.h"

#include "base/text.h"
#include "base/unique_handle.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <vector>

namespace parlin::bench {
namespace {

bool writeFile(const std::wstring &path, size_t bytes) {
  base::UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h)
    return false;
  // Returns before the 1 MiB chunk is allocated, which matters for the thousands of empty listing
  // entries.
  if (bytes == 0)
    return true;
  std::vector<char> chunk(size_t{1} << 20);
  for (size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<char>('a' + i % 26);
  for (size_t done = 0; done < bytes;) {
    // At most one chunk, so it fits a DWORD: 6 bytes take one write of "abcdef", 16 MiB take
    // sixteen.
    DWORD n = static_cast<DWORD>(std::min(chunk.size(), bytes - done));
    DWORD written = 0;
    if (!::WriteFile(h.get(), chunk.data(), n, &written, nullptr) || written != n)
      return false;
    done += n;
  }
  return true;
}

std::wstring uniqueRoot() {
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
  std::wstring dir(tmp, n);
  // GetTempPathW ends its path with a backslash; dropped, as the next line adds one.
  if (!dir.empty() && dir.back() == L'\\')
    dir.pop_back();
  // The process id keeps two runs at the same time apart.
  return dir + L"\\parlin-bench-" + std::to_wstring(::GetCurrentProcessId());
}

} // namespace

std::wstring EntryName(size_t i) {
  wchar_t name[32];
  // Entry 7 is "entry-000007.txt". Even a 20-digit number fits the 32 characters.
  std::swprintf(name, 32, L"entry-%06llu.txt", static_cast<unsigned long long>(i));
  return name;
}

// The settings are copied, so the destructor removes as many entries as were made.
WorkTree::WorkTree(const Settings &s) : settings_(s), wideRoot_(uniqueRoot()) {
  root_ = base::wideToUtf8(wideRoot_);
  ok_ = make();
}

// Contents go before their folders, since RemoveDirectoryW takes only empty ones. Calls for names
// that do not exist fail without effect.
WorkTree::~WorkTree() {
  removeList(kSmallList, settings_.smallList);
  removeList(kLargeList, settings_.largeList);
  // Both rename names are tried, as the file may have been left under either.
  for (const wchar_t *file :
       {kPlainFile, kLargeFile, kReadFile, kWriteFile, kRenameFrom, kRenameTo})
    ::DeleteFileW(path(file).c_str());
  ::RemoveDirectoryW(path(kMadeDir).c_str());
  ::RemoveDirectoryW(path(kLifeDir).c_str());
  ::RemoveDirectoryW(wideRoot_.c_str());
}

std::wstring WorkTree::path(std::wstring_view rel) const {
  std::wstring p = wideRoot_;
  p += L'\\';
  p += rel;
  return p;
}

bool WorkTree::make() {
  // The root comes first because everything else lies in it. An existing root makes this fail, so
  // a tree is not built over leftovers.
  return ::CreateDirectoryW(wideRoot_.c_str(), nullptr) && writeFile(path(kPlainFile), 6) &&
         writeFile(path(kLargeFile), kLargeFileBytes) &&
         writeFile(path(kReadFile), settings_.dataBytes) &&
         writeFile(path(kWriteFile), settings_.dataBytes) && writeFile(path(kRenameFrom), 6) &&
         ::CreateDirectoryW(path(kLifeDir).c_str(), nullptr) &&
         makeList(kSmallList, settings_.smallList) && makeList(kLargeList, settings_.largeList);
}

bool WorkTree::makeList(std::wstring_view dir, size_t entries) const {
  std::wstring base = path(dir);
  if (!::CreateDirectoryW(base.c_str(), nullptr))
    return false;
  for (size_t i = 0; i < entries; ++i) {
    if (!writeFile(base + L'\\' + EntryName(i), 0))
      return false;
  }
  return true;
}

void WorkTree::removeList(std::wstring_view dir, size_t entries) const {
  std::wstring base = path(dir);
  // `entries` must be the count given to makeList; a file beyond it would keep the folder from
  // being removed.
  for (size_t i = 0; i < entries; ++i)
    ::DeleteFileW((base + L'\\' + EntryName(i)).c_str());
  ::RemoveDirectoryW(base.c_str());
}

} // namespace parlin::bench
