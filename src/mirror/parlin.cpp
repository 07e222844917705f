#include "mirror/parlin.h"

#include "base/path.h"
#include "base/text.h"

namespace parlin::fs {

std::unique_ptr<Parlin> NewParlin(std::string root) {
  return std::make_unique<Parlin>(std::move(root));
}

Parlin::Parlin(std::string root) : root_(std::move(root)) {
  rootError_ = toWinPath(realPath("/"), rootWide_);
  rootStemLength_ = rootWide_.size() - (!rootWide_.empty() && rootWide_.back() == L'\\');
}

std::string Parlin::realPath(std::string_view fusePath) const {
  std::string path;
  path.reserve(root_.size() + fusePath.size() + 1);
  path.append(root_);
  // A drive's or share's root ends in its separator; the names bring their own.
  if (!path.empty() && path.back() == '\\')
    path.pop_back();
  const size_t base = path.size();
  // Resolved as rooted, so that no ".." can climb out of the root.
  appendWindowsPath(path, fusePath);
  if (path.size() == base + 1 && base > volumeNameLength(root_))
    path.pop_back();
  // The names appended are clean by construction: a clean root needs no second cleaning,
  // which would cost allocations on every operation.
  if (isClean(root_))
    return path;
  return cleanPath(path);
}

WinError Parlin::winPath(std::string_view fusePath, WidePath &out) const {
  out.clear();
  if (rootError_)
    return rootError_;
  // The names are mapped, then converted, below a root converted once: the names need no
  // cleaning (they hold no "." or ".."), so this gives what converting realPath would.
  Utf8Path names;
  appendWindowsPath(names, fusePath);
  if (names.size() == 1) { // the root itself, in the form its own conversion gave
    out.append(rootWide_);
    return WinError();
  }
  out.append(std::wstring_view(rootWide_).substr(0, rootStemLength_));
  if (WinError err = appendWide(names.view(), out)) {
    out.clear();
    return err;
  }
  return WinError();
}

} // namespace parlin::fs
