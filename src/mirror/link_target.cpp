/*
 * Translates link targets between Windows and POSIX spelling purely as text; the one question
 * about the disk goes through the caller's callback. Reading a link first makes its target
 * absolute, then requires link and target to lie below the root, and finally builds the relative
 * way from one to the other. Creating a link needs no root: the text is converted name by name and
 * stays relative.
 */
#include "mirror/link_target.h"

#include "base/path.h"
#include "base/text.h"

#include <windows.h>

#include <vector>

namespace parlin::mirror {
namespace {

// The same path without the extended prefix, so that both spellings compare equal.
std::string_view withoutExtendedPrefix(std::string_view path, std::string &storage) {
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  // \\?\C:\src gives C:\src, a view into `path` itself; a path without the prefix comes back
  // unchanged.
  if (path.size() < 4 || !isSep(path[0]) || !isSep(path[1]) || path[2] != '?' || !isSep(path[3]))
    return path;
  std::string_view rest = path.substr(4);
  if (rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') &&
      (rest[1] == 'N' || rest[1] == 'n') && (rest[2] == 'C' || rest[2] == 'c') && isSep(rest[3])) {
    // \\?\UNC\srv\share must become \\srv\share, which is no substring of the input, so it is
    // built in `storage`; the caller keeps that alive as long as the result.
    storage.assign(2, '\\');
    storage.append(rest.substr(4));
    return storage;
  }
  return rest;
}

// Case-insensitive as the volume is: Windows' own ordinal folding.
bool sameName(std::string_view a, std::string_view b) {
  if (a == b)
    return true;
  std::wstring wa, wb;
  // A name that cannot be converted matches only its exact bytes, tested above.
  if (base::utf8ToWide(a, wa) || base::utf8ToWide(b, wb))
    return false;
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < path.size();) {
    size_t end = path.find('\\', i);
    if (end == std::string_view::npos)
      end = path.size();
    // Repeated or trailing separators yield no empty piece. The pieces are views, so the text
    // behind `path` must outlive them.
    if (end > i)
      out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// The part of `path` below `root`, without a leading separator; false when `path` is not
// `root` itself or an entry under it. Both are clean.
bool below(std::string_view root, std::string_view path, std::string_view &rest) {
  while (!root.empty() && root.back() == '\\')
    root.remove_suffix(1);
  if (path.size() < root.size() || !sameName(path.substr(0, root.size()), root))
    return false;
  rest = path.substr(root.size());
  // Whole names only: with root C:\src, the path C:\srcold leaves "old" and is refused.
  if (!rest.empty() && rest[0] != '\\')
    return false;
  if (!rest.empty())
    rest.remove_prefix(1);
  return true;
}

} // namespace

std::string resolveLinkTarget(std::string_view linkPath, std::string_view target) {
  if (base::volumeNameLength(target) > 0)
    return base::cleanPath(target);
  size_t volume = base::volumeNameLength(linkPath);
  if (!target.empty() && target[0] == '\\')
    return base::cleanPath(std::string(linkPath.substr(0, volume)) + std::string(target));
  size_t sep = linkPath.rfind('\\');
  std::string dir(linkPath.substr(0, sep == std::string_view::npos ? 0 : sep));
  if (dir.size() <= volume)
    dir = std::string(linkPath.substr(0, volume)) + "\\";
  return base::cleanPath(dir + "\\" + std::string(target));
}

bool isDirectoryLink(std::string_view linkPath, std::string_view target,
                     fusehost::FunctionRef<bool(const std::string &)> isDirectory) {
  // The callback gets the resolved path, so a relative target is judged from the link's directory,
  // not from the process's current one.
  return isDirectory(resolveLinkTarget(linkPath, target));
}

base::WinError posixLinkTarget(std::string_view root, std::string_view linkPath,
                               std::string_view target, std::string &out) {
  out.clear();
  std::string rootStorage, linkStorage, targetStorage;
  const std::string cleanRoot = base::cleanPath(root);
  const std::string resolved = resolveLinkTarget(linkPath, target);
  std::string_view plainRoot = withoutExtendedPrefix(cleanRoot, rootStorage);
  std::string_view linkRest, targetRest;
  if (!below(plainRoot, withoutExtendedPrefix(linkPath, linkStorage), linkRest) ||
      !below(plainRoot, withoutExtendedPrefix(resolved, targetStorage), targetRest))
    return base::WinError(ERROR_CANT_RESOLVE_FILENAME);
  std::vector<std::string_view> from = segments(linkRest);
  std::vector<std::string_view> to = segments(targetRest);
  if (from.empty()) // the root itself is no link the layer can follow
    return base::WinError(ERROR_CANT_RESOLVE_FILENAME);
  from.pop_back(); // the link's own name: the text starts in its directory
  size_t common = 0;
  // Names compare without regard to case. Under root C:\src, link C:\src\a\b\l with target
  // C:\src\a\c\f compares a, b with a, c, f: one common name, one "..", then c and f, so ../c/f.
  while (common < from.size() && common < to.size() && sameName(from[common], to[common]))
    ++common;
  for (size_t i = common; i < from.size(); ++i)
    out.append(out.empty() ? ".." : "\\..");
  for (size_t i = common; i < to.size(); ++i) {
    if (!out.empty())
      out.push_back('\\');
    out.append(to[i]);
  }
  // The target is the link's own directory; an empty text would name nothing.
  if (out.empty())
    out.assign(1, '.');
  base::toFuseText(out);
  return base::WinError();
}

base::WinError windowsLinkTarget(std::string_view posix, std::string &out) {
  out.clear();
  if (posix.empty() || posix[0] == '/')
    return base::WinError(ERROR_INVALID_PARAMETER);
  for (size_t i = 0; i < posix.size();) {
    size_t end = posix.find('/', i);
    if (end == std::string_view::npos)
      end = posix.size();
    // Empty pieces are dropped: a//b/ becomes a\b.
    if (end > i) {
      if (!out.empty())
        out.push_back('\\');
      base::appendWindowsName(out, posix.substr(i, end - i));
    }
    i = end + 1;
  }
  return base::WinError();
}

} // namespace parlin::mirror
