#include "mirror/mirror.h"

#include "base/path.h"
#include "base/text.h"

namespace parlin::mirror {

std::unique_ptr<Mirror> NewMirror(std::string root) {
  return std::make_unique<Mirror>(std::move(root));
}

Mirror::Mirror(std::string root) : root_(std::move(root)) {
  rootError_ = base::toWinPath(realPath("/"), rootWide_);
  rootStemLength_ = rootWide_.size() - (!rootWide_.empty() && rootWide_.back() == L'\\');
}

std::string Mirror::realPath(std::string_view fusePath) const {
  std::string path;
  path.reserve(root_.size() + fusePath.size() + 1);
  path.append(root_);
  // A drive's or share's root ends in its separator; the names bring their own.
  if (!path.empty() && path.back() == '\\')
    path.pop_back();
  const size_t rootEnd = path.size();
  // Resolved as rooted, so that no ".." can climb out of the root.
  base::appendWindowsPath(path, fusePath);
  if (path.size() == rootEnd + 1 && rootEnd > base::volumeNameLength(root_))
    path.pop_back();
  // The names appended are clean by construction: a clean root needs no second cleaning,
  // which would cost allocations on every operation.
  if (base::isClean(root_))
    return path;
  return base::cleanPath(path);
}

base::WinError Mirror::winPath(std::string_view fusePath, base::WidePath &out) const {
  out.clear();
  if (rootError_)
    return rootError_;
  // The names are mapped, then converted, below a root converted once: the names need no
  // cleaning (they hold no "." or ".."), so this gives what converting realPath would.
  base::Utf8Path names;
  base::appendWindowsPath(names, fusePath);
  if (names.size() == 1) { // the root itself, in the form its own conversion gave
    out.append(rootWide_);
    return base::WinError();
  }
  out.append(std::wstring_view(rootWide_).substr(0, rootStemLength_));
  if (base::WinError err = base::appendWide(names.view(), out)) {
    out.clear();
    return err;
  }
  return base::WinError();
}

} // namespace parlin::mirror
