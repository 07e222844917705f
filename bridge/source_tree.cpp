#include "source_tree.h"

#include <dirent.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <memory>

namespace parlin::bridge {
namespace {

constexpr char32_t kPrivateBase = 0xF000;

bool IsForbiddenInWindowsNames(unsigned char c) {
  return (c >= 1 && c <= 31) || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
         c == '>' || c == '|' || c == '\\';
}

// One code point from the front of `s`; an invalid byte stands for itself, above Unicode's
// range, so that it only ever equals the same byte.
char32_t TakeCodePoint(std::string_view &s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  size_t length = b0 < 0x80           ? 1
                  : (b0 >> 5) == 0x6  ? 2
                  : (b0 >> 4) == 0xE  ? 3
                  : (b0 >> 3) == 0x1E ? 4
                                      : 0;
  char32_t cp = length == 1   ? b0
                : length == 2 ? (b0 & 0x1F)
                : length == 3 ? (b0 & 0x0F)
                              : (b0 & 0x07);
  if (length == 0 || length > s.size())
    length = 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      length = 0;
      break;
    }
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (length == 0) {
    s.remove_prefix(1);
    return 0x110000 + b0;
  }
  s.remove_prefix(length);
  return cp;
}

void AppendUtf8(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

locale_t Utf8Locale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

char32_t Folded(char32_t cp) {
  locale_t locale = Utf8Locale();
  if (cp >= 0x110000 || !locale)
    return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale));
}

struct DirCloser {
  void operator()(DIR *d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

bool IsDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

// The names after a missing one, mapped, so that a missing entry's path names it in full.
void AppendRest(std::string &path, std::string_view rest) {
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    if (std::string_view name = rest.substr(0, slash); !name.empty())
      path.append("/").append(SourceName(name));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
}

} // namespace

std::string SourceName(std::string_view mountName) {
  std::string out;
  out.reserve(mountName.size());
  for (char c : mountName) {
    auto u = static_cast<unsigned char>(c);
    if (IsForbiddenInWindowsNames(u))
      AppendUtf8(out, kPrivateBase + u);
    else
      out += c;
  }
  return out;
}

std::string MountName(std::string_view sourceName) {
  std::string out;
  out.reserve(sourceName.size());
  while (!sourceName.empty()) {
    std::string_view before = sourceName;
    char32_t cp = TakeCodePoint(sourceName);
    if (cp >= kPrivateBase && cp < kPrivateBase + 0x80 &&
        IsForbiddenInWindowsNames(static_cast<unsigned char>(cp - kPrivateBase)))
      out += static_cast<char>(cp - kPrivateBase);
    else
      out.append(before.substr(0, before.size() - sourceName.size()));
  }
  return out;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty())
    if (Folded(TakeCodePoint(a)) != Folded(TakeCodePoint(b)))
      return false;
  return a.empty() && b.empty();
}

std::u32string FoldedCase(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty())
    out += Folded(TakeCodePoint(s));
  return out;
}

SourceEntry SourceTree::Resolve(std::string_view mountPath) const {
  SourceEntry entry;
  entry.path = root_;
  // A source that has gone still gives every name a path inside it: never the source's own
  // path, where a link made by the name would land outside the source.
  if (::lstat(root_.c_str(), &entry.st) != 0) {
    AppendRest(entry.path, mountPath);
    return entry;
  }
  entry.kind = SourceEntry::kOther;
  while (!mountPath.empty()) {
    size_t slash = mountPath.find('/');
    std::string_view name = mountPath.substr(0, slash);
    mountPath = slash == std::string_view::npos ? std::string_view() : mountPath.substr(slash + 1);
    if (name.empty())
      continue;
    if (entry.kind == SourceEntry::kLink) {
      entry.kind = SourceEntry::kThroughLink;
      return entry;
    }
    std::string dir = entry.path;
    entry.path = dir + "/" + SourceName(name);
    if (::lstat(entry.path.c_str(), &entry.st) == 0) {
      entry.kind = S_ISLNK(entry.st.st_mode) ? SourceEntry::kLink : SourceEntry::kOther;
      continue;
    }
    if (errno != ENOENT) {
      entry.kind = SourceEntry::kMissing;
      AppendRest(entry.path, mountPath);
      return entry;
    }
    // Windows finds "A" as "a": a link in any case is the one it would act on.
    std::string wanted = SourceName(name);
    std::string found;
    bool foundLink = false;
    if (UniqueDir d{::opendir(dir.c_str())}) {
      while (dirent *e = ::readdir(d.get())) {
        if (IsDotOrDotDot(e->d_name) || !SameNameIgnoringCase(e->d_name, wanted))
          continue;
        struct stat st {};
        bool isLink = e->d_type == DT_LNK ||
                      (e->d_type == DT_UNKNOWN &&
                       ::lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        if (found.empty() || (isLink && !foundLink)) {
          found = e->d_name;
          foundLink = isLink;
        }
      }
    }
    if (found.empty() || ::lstat((dir + "/" + found).c_str(), &entry.st) != 0) {
      entry.kind = SourceEntry::kMissing;
      AppendRest(entry.path, mountPath);
      return entry;
    }
    entry.path = dir + "/" + found;
    entry.kind = S_ISLNK(entry.st.st_mode) ? SourceEntry::kLink : SourceEntry::kOther;
  }
  return entry;
}

std::vector<SourceTree::Link> SourceTree::LinksIn(const std::string &sourceDir) const {
  std::vector<Link> links;
  UniqueDir d{::opendir(sourceDir.c_str())};
  if (!d)
    return links;
  while (dirent *e = ::readdir(d.get())) {
    if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN)
      continue;
    struct stat st {};
    if (::lstat((sourceDir + "/" + e->d_name).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      links.push_back({MountName(e->d_name), st});
  }
  return links;
}

} // namespace parlin::bridge
