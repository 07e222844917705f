// The source tree every measurement works on, made once per run in the temporary folder and
// removed again at the end. Fixed names, so that the direct calls and the mirror see the same.
#pragma once

#include "measure.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace parlin::bench {

inline constexpr wchar_t kPlainFile[] = L"plain.txt";
// A file as large as a Windows program's everyday document: what a stat by name must not
// pay more for than for a small one.
inline constexpr wchar_t kLargeFile[] = L"large.bin";
inline constexpr size_t kLargeFileBytes = size_t{4} << 20;
inline constexpr wchar_t kReadFile[] = L"read.bin";
inline constexpr wchar_t kWriteFile[] = L"write.bin";
inline constexpr wchar_t kSmallList[] = L"list-small";
inline constexpr wchar_t kLargeList[] = L"list-large";
inline constexpr wchar_t kRenameFrom[] = L"rename-a";
inline constexpr wchar_t kRenameTo[] = L"rename-b";
inline constexpr wchar_t kMadeDir[] = L"made";
inline constexpr wchar_t kLifeDir[] = L"life";

class WorkTree {
public:
  explicit WorkTree(const Settings &s);
  ~WorkTree();
  WorkTree(const WorkTree &) = delete;
  WorkTree &operator=(const WorkTree &) = delete;

  // False when the tree could not be made in full.
  bool ok() const { return ok_; }
  // The root as the mirror takes it: absolute, UTF-8.
  const std::string &root() const { return root_; }
  const std::wstring &wideRoot() const { return wideRoot_; }
  // The Windows path of `rel` under the root, for the direct calls.
  std::wstring path(std::wstring_view rel) const;
  size_t dataBytes() const { return settings_.dataBytes; }

private:
  bool make();
  bool makeList(std::wstring_view dir, size_t entries) const;
  void removeList(std::wstring_view dir, size_t entries) const;

  Settings settings_;
  std::wstring wideRoot_;
  std::string root_;
  bool ok_ = false;
};

// The name of entry `i` of a listing directory.
std::wstring EntryName(size_t i);

} // namespace parlin::bench
