#include "mirror/parlin.h"

#include "base/path.h"

namespace parlin::fs {

std::unique_ptr<Parlin> NewParlin(std::string root, ChangeSink changes) {
  return std::make_unique<Parlin>(std::move(root), std::move(changes));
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

void Parlin::Init() { watcher_.start(); }

void Parlin::Destroy() { watcher_.stop(); }

} // namespace parlin::fs
