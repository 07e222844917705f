#include "cases.h"

#include "base/text.h"
#include "base/unique_handle.h"

#include <windows.h>

namespace parlin::bench {
namespace {

using fusehost::FileHandle;
using fusehost::kNoHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The layer's open flags (access modes alone, the same in either numbering) and access mask.
constexpr int kReadOnly = 0;
constexpr int kWriteOnly = 1;
constexpr uint32_t kMayRead = 4;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

std::string fusePath(std::wstring_view rel) {
  std::string path = fs::wideToUtf8(rel);
  path.insert(path.begin(), '/');
  return path;
}

// One entry as each way names it.
struct Names {
  std::wstring win;
  std::string fuse;
};

Names names(const Subjects &s, std::wstring_view rel) { return {s.tree.path(rel), fusePath(rel)}; }

bool statDirect(const std::wstring &path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
}

// As the mirror opens files for these flags.
HANDLE openDirect(const std::wstring &path, int flags) {
  DWORD access = flags == kWriteOnly ? GENERIC_WRITE : GENERIC_READ;
  return ::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

OVERLAPPED at(int64_t off) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(off);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  return ov;
}

int countEntry(void *buf, const char *, const abi::fuse_stat *, int64_t) {
  ++*static_cast<uint64_t *>(buf);
  return 0;
}

// Entries of one listing, "." and ".." included.
uint64_t listDirect(const std::wstring &pattern) {
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE)
    return 0;
  uint64_t listed = 1;
  while (::FindNextFileW(find, &found))
    ++listed;
  ::FindClose(find);
  return listed;
}

// Transfer offsets that walk through the file, block-aligned; every variant gets its own
// copy, so all three see the same sequence.
class Offsets {
public:
  Offsets(size_t bytes, size_t fileBytes)
      : bytes_(static_cast<int64_t>(bytes)),
        limit_(static_cast<int64_t>(fileBytes - fileBytes % bytes)) {}
  int64_t next() {
    int64_t off = at_;
    at_ = (at_ + bytes_) % limit_;
    return off;
  }

private:
  int64_t bytes_;
  int64_t limit_;
  int64_t at_ = 0;
};

// One open handle per variant on the same file, each opened the way that variant opens files.
struct Handles {
  Handles(const Subjects &subjects, std::wstring_view rel, int flags)
      : s(subjects), fuse(fusePath(rel)), direct(openDirect(s.tree.path(rel), flags)) {
    s.mirror.Open(fuse, flags, object);
    table.flags = flags;
    tableOpen = s.ops.open(fuse.c_str(), &table) == 0;
  }
  ~Handles() {
    if (object != kNoHandle)
      s.mirror.Release(fuse, object);
    if (tableOpen)
      s.ops.release(fuse.c_str(), &table);
  }
  Handles(const Handles &) = delete;
  Handles &operator=(const Handles &) = delete;

  const Subjects &s;
  const std::string fuse;
  const fs::UniqueHandle direct;
  FileHandle object = kNoHandle;
  abi::fuse_file_info table{};
  bool tableOpen = false;
};

Row getattr(const Subjects &s) {
  const Names n = names(s, kPlainFile);
  return Measure(
      s.settings, "Getattr", 1.15, [&] { return Unit(statDirect(n.win)); },
      [&] {
        fusehost::Stat st;
        return Unit(s.mirror.Getattr(n.fuse, st, kNoHandle) == 0);
      },
      [&] {
        // The layer hands over a zeroed record.
        abi::fuse_stat_ex st{};
        return Unit(s.ops.getattr(n.fuse.c_str(), &st.st) == 0);
      });
}

Row access(const Subjects &s) {
  const Names n = names(s, kPlainFile);
  return Measure(
      s.settings, "Access", 1.15, [&] { return Unit(statDirect(n.win)); },
      [&] { return Unit(s.mirror.Access(n.fuse, kMayRead) == 0); },
      [&] { return Unit(s.ops.access(n.fuse.c_str(), kMayRead) == 0); });
}

Row readdir(const Subjects &s, std::wstring_view dir, uint64_t entries) {
  std::string operation = "Opendir + Readdir, " + std::to_string(entries) + " entries";
  std::wstring pattern = s.tree.path(dir) + L"\\*";
  std::string fuse = fusePath(dir);
  // Per entry of the directory; "." and ".." come with every listing, whichever way it is made.
  auto entriesIf = [&](uint64_t listed) { return Unit(listed == entries + 2) * entries; };
  Row row = Measure(
      s.settings, operation.c_str(), 1.10, [&] { return entriesIf(listDirect(pattern)); },
      [&] {
        FileHandle fh = kNoHandle;
        uint64_t listed = 0;
        auto fill = [&](const char *, const fusehost::Stat *, int64_t) { return ++listed != 0; };
        if (s.mirror.Opendir(fuse, fh) == 0) {
          s.mirror.Readdir(fuse, fill, 0, fh);
          s.mirror.Releasedir(fuse, fh);
        }
        return entriesIf(listed);
      },
      [&] {
        abi::fuse_file_info fi{};
        uint64_t listed = 0;
        if (s.ops.opendir(fuse.c_str(), &fi) == 0) {
          s.ops.readdir(fuse.c_str(), &listed, countEntry, 0, &fi);
          s.ops.releasedir(fuse.c_str(), &fi);
        }
        return entriesIf(listed);
      });
  row.unit = "entry";
  return row;
}

int collectName(void *buf, const char *name, const abi::fuse_stat *, int64_t) {
  auto &names = *static_cast<std::string *>(buf);
  names += name;
  names.push_back('\0');
  return 0;
}

// Every entry of `names` (NUL-terminated, "." and ".." skipped) as a path under `dir`, given
// to `stat`; answers how many it accepted. `path` is reused, so no entry allocates here.
template <typename Stat>
uint64_t statEach(const std::string &dir, const std::string &names, std::string &path, Stat stat) {
  uint64_t done = 0;
  for (size_t at = 0; at < names.size();) {
    std::string_view name = names.c_str() + at;
    at += name.size() + 1;
    if (name == "." || name == "..")
      continue;
    path.assign(dir);
    path += '/';
    path += name;
    done += stat(path) ? 1 : 0;
  }
  return done;
}

// The layer asks for readdir-plus; for every name that comes without attributes it calls
// getattr, as here. FindFirstFileExW's records carry those attributes already.
Row listingWithAttributes(const Subjects &s, std::wstring_view dir, uint64_t entries) {
  std::string operation =
      "Opendir + Readdir + Getattr of each, " + std::to_string(entries) + " entries";
  std::wstring pattern = s.tree.path(dir) + L"\\*";
  std::string fuse = fusePath(dir);
  std::string names, path;
  names.reserve((entries + 2) * 32);
  path.reserve(fuse.size() + 256);
  auto entriesIf = [&](uint64_t statted) { return Unit(statted == entries) * entries; };
  Row row = Measure(
      s.settings, operation.c_str(), 0, [&] { return entriesIf(listDirect(pattern) - 2); },
      [&] {
        FileHandle fh = kNoHandle;
        names.clear();
        auto fill = [&](const char *name, const fusehost::Stat *, int64_t) {
          return collectName(&names, name, nullptr, 0) == 0;
        };
        if (s.mirror.Opendir(fuse, fh) == 0) {
          s.mirror.Readdir(fuse, fill, 0, fh);
          s.mirror.Releasedir(fuse, fh);
        }
        return entriesIf(statEach(fuse, names, path, [&](const std::string &p) {
          fusehost::Stat st;
          return s.mirror.Getattr(p, st, kNoHandle) == 0;
        }));
      },
      [&] {
        abi::fuse_file_info fi{};
        names.clear();
        if (s.ops.opendir(fuse.c_str(), &fi) == 0) {
          s.ops.readdir(fuse.c_str(), &names, collectName, 0, &fi);
          s.ops.releasedir(fuse.c_str(), &fi);
        }
        return entriesIf(statEach(fuse, names, path, [&](const std::string &p) {
          abi::fuse_stat_ex st{};
          return s.ops.getattr(p.c_str(), &st.st) == 0;
        }));
      });
  row.unit = "entry";
  return row;
}

Row openRelease(const Subjects &s) {
  const Names n = names(s, kPlainFile);
  return Measure(
      s.settings, "Open + Release", 1.15,
      [&] {
        HANDLE h = openDirect(n.win, kReadOnly);
        return Unit(h != INVALID_HANDLE_VALUE && ::CloseHandle(h));
      },
      [&] {
        FileHandle fh = kNoHandle;
        return Unit(s.mirror.Open(n.fuse, kReadOnly, fh) == 0 && s.mirror.Release(n.fuse, fh) == 0);
      },
      [&] {
        abi::fuse_file_info fi{};
        fi.flags = kReadOnly;
        return Unit(s.ops.open(n.fuse.c_str(), &fi) == 0 &&
                    s.ops.release(n.fuse.c_str(), &fi) == 0);
      });
}

// Positioned transfers of `bytes`, every way at the same offsets.
Row transfer(const Subjects &s, const char *operation, size_t bytes, double target, bool write) {
  Handles h(s, write ? kWriteFile : kReadFile, write ? kWriteOnly : kReadOnly);
  std::vector<char> buf(bytes, 'w');
  Offsets direct(bytes, s.tree.dataBytes()), object = direct, table = direct;
  DWORD length = static_cast<DWORD>(bytes);
  int expected = static_cast<int>(bytes);
  const char *fuse = h.fuse.c_str();
  return Measure(
      s.settings, operation, target,
      [&] {
        OVERLAPPED ov = at(direct.next());
        DWORD done = 0;
        BOOL ok = write ? ::WriteFile(h.direct.get(), buf.data(), length, &done, &ov)
                        : ::ReadFile(h.direct.get(), buf.data(), length, &done, &ov);
        return Unit(ok && done == length);
      },
      [&] {
        int64_t off = object.next();
        int rc = write ? s.mirror.Write(h.fuse, buf, off, h.object)
                       : s.mirror.Read(h.fuse, buf, off, h.object);
        return Unit(rc == expected);
      },
      [&] {
        int64_t off = table.next();
        int rc = write ? s.ops.write(fuse, buf.data(), bytes, off, &h.table)
                       : s.ops.read(fuse, buf.data(), bytes, off, &h.table);
        return Unit(rc == expected);
      });
}

Row mkdirRmdir(const Subjects &s) {
  const Names n = names(s, kMadeDir);
  return Measure(
      s.settings, "Mkdir + Rmdir", 1.15,
      [&] {
        return Unit(::CreateDirectoryW(n.win.c_str(), nullptr) &&
                    ::RemoveDirectoryW(n.win.c_str()));
      },
      [&] { return Unit(s.mirror.Mkdir(n.fuse, 0777) == 0 && s.mirror.Rmdir(n.fuse) == 0); },
      [&] {
        return Unit(s.ops.mkdir(n.fuse.c_str(), 0777) == 0 && s.ops.rmdir(n.fuse.c_str()) == 0);
      });
}

// There and back: two renames per call.
Row rename(const Subjects &s) {
  std::wstring winA = s.tree.path(kRenameFrom), winB = s.tree.path(kRenameTo);
  std::string a = fusePath(kRenameFrom), b = fusePath(kRenameTo);
  auto move = [](const std::wstring &from, const std::wstring &to) {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  };
  return Measure(
      s.settings, "Rename", 0, [&] { return 2 * Unit(move(winA, winB) && move(winB, winA)); },
      [&] { return 2 * Unit(s.mirror.Rename(a, b) == 0 && s.mirror.Rename(b, a) == 0); },
      [&] {
        return 2 * Unit(s.ops.rename(a.c_str(), b.c_str()) == 0 &&
                        s.ops.rename(b.c_str(), a.c_str()) == 0);
      });
}

Row statfs(const Subjects &s) {
  return Measure(
      s.settings, "Statfs", 0,
      [&] {
        ULARGE_INTEGER available, total, free;
        return Unit(::GetDiskFreeSpaceExW(s.tree.wideRoot().c_str(), &available, &total, &free));
      },
      [&] {
        fusehost::Statvfs st;
        return Unit(s.mirror.Statfs("/", st) == 0);
      },
      [&] {
        abi::fuse_statvfs st{};
        return Unit(s.ops.statfs("/", &st) == 0);
      });
}

Row utimens(const Subjects &s) {
  constexpr int64_t kSeconds = 1'700'000'000;
  constexpr uint64_t kTicks = (kSeconds + 11'644'473'600) * uint64_t{10'000'000};
  const Names n = names(s, kPlainFile);
  return Measure(
      s.settings, "Utimens", 0,
      [&] {
        // As the mirror sets times: a handle for the attributes only, then both times.
        fs::UniqueHandle h(::CreateFileW(n.win.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                         nullptr));
        FILETIME ft{static_cast<DWORD>(kTicks), static_cast<DWORD>(kTicks >> 32)};
        return Unit(h && ::SetFileTime(h.get(), nullptr, &ft, &ft));
      },
      [&] {
        fusehost::Timespec times[2] = {{kSeconds, 0}, {kSeconds, 0}};
        return Unit(s.mirror.Utimens(n.fuse, times) == 0);
      },
      [&] {
        abi::fuse_timespec tv[2] = {{kSeconds, 0}, {kSeconds, 0}};
        return Unit(s.ops.utimens(n.fuse.c_str(), tv) == 0);
      });
}

} // namespace

std::vector<Row> MeasureOperations(const Subjects &s) {
  std::vector<Row> rows;
  rows.push_back(getattr(s));
  rows.push_back(access(s));
  rows.push_back(readdir(s, kSmallList, s.settings.smallList));
  rows.push_back(readdir(s, kLargeList, s.settings.largeList));
  rows.push_back(listingWithAttributes(s, kSmallList, s.settings.smallList));
  rows.push_back(openRelease(s));
  rows.push_back(transfer(s, "Read 4 KiB", 4 * kKiB, 0, false));
  rows.push_back(transfer(s, "Read 1 MiB", kMiB, 1.05, false));
  rows.push_back(transfer(s, "Write 1 MiB", kMiB, 1.05, true));
  rows.push_back(mkdirRmdir(s));
  rows.push_back(rename(s));
  rows.push_back(statfs(s));
  rows.push_back(utimens(s));
  return rows;
}

} // namespace parlin::bench
