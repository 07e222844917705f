#include "base/path.h"

#include "common/name_rules.h"

#include <vector>

namespace parlin::base {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }
// The layer's separator: a backslash it hands over is part of a name.
bool isFuseSep(char c) { return c == '/'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// `prefix` matches the start of `s` case-insensitively, with either separator, and is
// followed by a separator or the end.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (isSep(prefix[i]) ? !isSep(s[i]) : upper(prefix[i]) != upper(s[i]))
      return false;
  }
  return s.size() == prefix.size() || isSep(s[prefix.size()]);
}

// End of the second separator-terminated component after `start`: \\server\share.
size_t uncLength(std::string_view path, size_t start) {
  int count = 0;
  for (size_t i = start; i < path.size(); ++i) {
    if (isSep(path[i]) && ++count == 2)
      return i;
  }
  return path.size();
}

// Calls `f` with every segment of `path` between separators, empty ones included.
template <typename F, typename Sep = bool (*)(char)>
void forEachSegment(std::string_view path, F f, Sep isSeparator = isSep) {
  for (size_t i = 0; i < path.size();) {
    size_t j = i;
    while (j < path.size() && !isSeparator(path[j]))
      ++j;
    f(path.substr(i, j - i));
    i = j + 1;
  }
}

// Appends the segments of `path` to `out`, each after a backslash, resolving "." and ".." so
// that nothing climbs above what `out` held before; `appendName` writes one segment, which
// must hold no backslash of its own.
template <typename Out, typename Sep, typename AppendName>
void appendResolved(Out &out, std::string_view path, Sep isSeparator, AppendName appendName) {
  const size_t base = out.size();
  forEachSegment(
      path,
      [&](std::string_view seg) {
        if (seg.empty() || seg == ".")
          return;
        if (seg == "..") {
          if (out.size() > base)
            out.resize(out.rfind('\\'));
          return;
        }
        out.push_back('\\');
        appendName(out, seg);
      },
      isSeparator);
  if (out.size() == base)
    out.push_back('\\');
}

// Splits `rest` into segments, resolving "." and ".."; leading ".." survive only when
// the path is relative.
std::string cleanSegments(std::string_view rest, bool rooted) {
  std::string out;
  if (rooted) {
    appendRooted(out, rest);
    return out;
  }
  std::vector<std::string_view> segs;
  size_t leadingDotDot = 0;
  forEachSegment(rest, [&](std::string_view seg) {
    if (seg.empty() || seg == ".")
      return;
    if (seg == ".." && segs.size() > leadingDotDot) {
      segs.pop_back();
      return;
    }
    if (seg == "..")
      ++leadingDotDot;
    segs.push_back(seg);
  });
  for (size_t k = 0; k < segs.size(); ++k) {
    if (k > 0)
      out.push_back('\\');
    out.append(segs[k]);
  }
  if (out.empty())
    out.push_back('.');
  return out;
}

// Only "/" separates: a backslash is part of a name, and turns private-use like the others.
template <typename Out> void appendMappedPath(Out &out, std::string_view fusePath) {
  appendResolved(out, fusePath, isFuseSep,
                 [](Out &o, std::string_view name) { names::appendStoredName(o, name); });
}

} // namespace

size_t volumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':')
    return 2;
  if (path.empty() || !isSep(path[0]))
    return 0;
  if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") || hasPrefixFold(path, "\\??")) {
    if (path.size() == 3)
      return 3;
    size_t end = 4;
    while (end < path.size() && !isSep(path[end]))
      ++end;
    if (hasPrefixFold(path.substr(4), "UNC"))
      return uncLength(path, 8);
    return end;
  }
  if (path.size() >= 2 && isSep(path[1]))
    return uncLength(path, 2);
  return 0;
}

bool isAbsolute(std::string_view path) {
  size_t volLen = volumeNameLength(path);
  if (volLen == 2 && path[1] == ':')
    return path.size() > 2 && isSep(path[2]);
  return volLen > 0;
}

std::string cleanPath(std::string_view path) {
  size_t volLen = volumeNameLength(path);
  std::string volume = toBackslashes(path.substr(0, volLen));
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    // A share or a device prefix alone; only a drive has a current folder to stand for.
    if (volLen > 1 && isSep(path[0]))
      return volume;
    volume.push_back('.');
    return volume;
  }
  std::string out = cleanSegments(rest, isSep(rest[0]));
  if (volLen == 0) {
    // Keep a relative a/../c: from turning into the drive c:, and \a\..\??\c: from
    // turning into a device path.
    size_t firstSep = out.find('\\');
    if (out.substr(0, firstSep).find(':') != std::string::npos)
      out.insert(0, ".\\");
    else if (out.size() >= 3 && out[0] == '\\' && out[1] == '?' && out[2] == '?')
      out.insert(0, "\\.");
    return out;
  }
  volume.append(out);
  return volume;
}

void appendRooted(std::string &out, std::string_view path) {
  appendResolved(out, path, isSep, [](std::string &o, std::string_view seg) { o.append(seg); });
}

bool isClean(std::string_view path) {
  size_t volLen = volumeNameLength(path);
  if (volLen == 0 || volLen >= path.size() || path[volLen] != '\\' ||
      path.find('/') != std::string_view::npos)
    return false;
  if (path.size() == volLen + 1)
    return true;
  bool clean = path.back() != '\\';
  forEachSegment(path.substr(volLen + 1), [&](std::string_view seg) {
    clean = clean && !seg.empty() && seg != "." && seg != "..";
  });
  return clean;
}

void appendWindowsName(std::string &out, std::string_view name) {
  names::appendStoredName(out, name);
}

void appendWindowsPath(std::string &out, std::string_view fusePath) {
  appendMappedPath(out, fusePath);
}

void appendWindowsPath(Utf8Path &out, std::string_view fusePath) {
  appendMappedPath(out, fusePath);
}

bool isFuseRoot(std::string_view fusePath) {
  size_t depth = 0;
  forEachSegment(
      fusePath,
      [&](std::string_view seg) {
        if (seg == "..")
          depth -= depth > 0;
        else if (!seg.empty() && seg != ".")
          ++depth;
      },
      isFuseSep);
  return depth == 0;
}

void toFuseText(std::string &s, size_t from) { names::restorePlainNames(s, from, '/'); }

std::string toBackslashes(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c == '/')
      c = '\\';
  return out;
}

} // namespace parlin::base
