#include "source_tree.h"

#include "common/name_rules.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace parlin::bridge {
namespace {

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

// Whether Wine finds the name in a folder exactly where the bridge's comparison does: printable
// ASCII, where every table agrees on case, without a "~" that Wine may match against a
// long name's short one, and without a dot or space at the end.
bool ComparesAsWine(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ')
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c >= 0x20 && c <= 0x7E && c != '~' && !names::isForbiddenInName(c);
  });
}

} // namespace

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
    struct stat dirSt = entry.st;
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
    FolderNames::Matches matches = Matching(dir, dirSt, wanted);
    std::string found;
    bool foundLink = false;
    for (const std::string &candidate : matches.names) {
      struct stat st {};
      if (::lstat((dir + "/" + candidate).c_str(), &st) != 0)
        continue;
      bool isLink = S_ISLNK(st.st_mode);
      if (found.empty() || (isLink && !foundLink)) {
        found = candidate;
        foundLink = isLink;
      }
    }
    if (found.empty() || ::lstat((dir + "/" + found).c_str(), &entry.st) != 0) {
      entry.kind = SourceEntry::kMissing;
      entry.absent =
          matches.names.empty() && matches.plain && mountPath.empty() && ComparesAsWine(name);
      AppendRest(entry.path, mountPath);
      return entry;
    }
    entry.path = dir + "/" + found;
    entry.kind = S_ISLNK(entry.st.st_mode) ? SourceEntry::kLink : SourceEntry::kOther;
  }
  return entry;
}

FolderNames::Matches SourceTree::Matching(const std::string &dir, const struct stat &dirSt,
                                          std::string_view storedName) const {
  if (auto known = folders_->Find(dir, dirSt.st_dev, dirSt.st_ino, storedName))
    return *known;
  // Not known for sure: the names are found, and nothing is taken as absent.
  FolderNames::Matches m;
  m.plain = false;
  if (UniqueDir d{::opendir(dir.c_str())}) {
    while (dirent *e = ::readdir(d.get())) {
      if (!IsDotOrDotDot(e->d_name) && SameNameIgnoringCase(e->d_name, storedName))
        m.names.emplace_back(e->d_name);
    }
  }
  return m;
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
