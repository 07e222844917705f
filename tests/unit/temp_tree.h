// A throw-away directory tree on the real file system, removed again after the test.
#pragma once

#include "base/unique_handle.h"

#include <windows.h>

#include <string>

namespace parlin::testing {

class TempTree {
public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree &) = delete;
  TempTree &operator=(const TempTree &) = delete;

  // Absolute Windows path of the tree's root (UTF-8), without a trailing separator.
  const std::string &root() const { return root_; }
  // root() + "\" + rel, with "/" in `rel` turned into "\".
  std::string path(const std::string &rel) const;
  // path(rel) in the form Windows calls take.
  std::wstring wide(const std::string &rel) const;

  void mkdir(const std::string &rel) const;
  void write(const std::string &rel, const std::string &content) const;
  std::string read(const std::string &rel) const;
  bool exists(const std::string &rel) const;
  DWORD attributes(const std::string &rel) const; // INVALID_FILE_ATTRIBUTES if missing
  bool setAttributes(const std::string &rel, DWORD attributes) const;
  // Another program's read handle on a file or directory, sharing what `share` says; invalid
  // where the open fails.
  base::UniqueHandle hold(const std::string &rel, DWORD share) const;

private:
  std::string root_;
};

} // namespace parlin::testing
