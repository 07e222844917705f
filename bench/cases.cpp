#include "cases.h"

#include "base/text.h"
#include "base/unique_handle.h"
#include "mirror/ntdll.h"
#include "mirror/open_flags.h"

#include <windows.h>

#include <string>
#include <vector>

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
  std::string path = base::wideToUtf8(rel);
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
  DWORD access = (flags == kWriteOnly ? GENERIC_WRITE : GENERIC_READ) | FILE_READ_ATTRIBUTES;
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
  const base::UniqueHandle direct;
  FileHandle object = kNoHandle;
  abi::fuse_file_info table{};
  bool tableOpen = false;
};

Row getattr(const Subjects &s, std::wstring_view file, const char *operation) {
  const Names n = names(s, file);
  return Measure(
      s.settings, operation, 1.05, [&] { return Unit(statDirect(n.win)); },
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

// The mirror's two queries of a handle for its stat: attributes and times, then the size.
bool describeDirect(HANDLE h) {
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  return ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
         ::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard);
}

// An existing file described through its open handle: the layer's fgetattr before every write.
Row fgetattr(const Subjects &s) {
  Handles h(s, kWriteFile, kWriteOnly);
  const char *fuse = h.fuse.c_str();
  return Measure(
      s.settings, "Fgetattr (through the handle)", 0,
      [&] { return Unit(describeDirect(h.direct.get())); },
      [&] {
        fusehost::Stat st;
        return Unit(s.mirror.Getattr(h.fuse, st, h.object) == 0);
      },
      [&] {
        abi::fuse_stat_ex st{};
        return Unit(s.ops.fgetattr(fuse, &st.st, &h.table) == 0);
      });
}

// A name that is not there, in `dir` (the tree's top folder when empty), which `where`
// describes: the layer's question before every create and rename. Under Wine its cost grows
// with the directory.
Row getattrMissing(const Subjects &s, std::wstring_view dir, const std::string &where) {
  std::string operation = "Getattr, missing name in " + where;
  Names n =
      names(s, dir.empty() ? std::wstring(L"missing-name") : std::wstring(dir) + L"\\missing-name");
  if (!dir.empty())
    n.fuse[dir.size() + 1] = '/';
  return Measure(
      s.settings, operation.c_str(), 0,
      [&] {
        WIN32_FILE_ATTRIBUTE_DATA data;
        return Unit(!::GetFileAttributesExW(n.win.c_str(), GetFileExInfoStandard, &data) &&
                    ::GetLastError() == ERROR_FILE_NOT_FOUND);
      },
      [&] {
        fusehost::Stat st;
        return Unit(s.mirror.Getattr(n.fuse, st, kNoHandle) == -fusehost::kENOENT);
      },
      [&] {
        abi::fuse_stat_ex st{};
        return Unit(s.ops.getattr(n.fuse.c_str(), &st.st) == -fusehost::kENOENT);
      });
}

Row access(const Subjects &s) {
  const Names n = names(s, kPlainFile);
  return Measure(
      s.settings, "Access", 1.05, [&] { return Unit(statDirect(n.win)); },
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

// What comes before each transfer.
enum class Before {
  kNothing,
  // The fgetattr through the handle that the layer makes before every write, on the mirror's
  // ways: the layer's sequence against the plain call.
  kFgetattr,
  // The same, and the mirror's own two queries before the direct call: what the mirror adds.
  kFgetattrEveryWay,
};

// Positioned transfers of `bytes`, every way at the same offsets. Directly, a single operation
// makes the mirror's own call; a layer's request, what a Windows program calls.
Row transfer(const Subjects &s, const char *operation, size_t bytes, double target, bool write,
             Before before = Before::kNothing) {
  const bool layer = before != Before::kNothing;
  Handles h(s, write ? kWriteFile : kReadFile, write ? kWriteOnly : kReadOnly);
  std::vector<char> buf(bytes, 'w');
  Offsets direct(bytes, s.tree.dataBytes()), object = direct, table = direct;
  DWORD length = static_cast<DWORD>(bytes);
  int expected = static_cast<int>(bytes);
  const char *fuse = h.fuse.c_str();
  return Measure(
      s.settings, operation, target,
      [&] {
        int64_t off = direct.next();
        if (before == Before::kFgetattrEveryWay && !describeDirect(h.direct.get()))
          return Unit(false);
        if (before != Before::kFgetattr) {
          LARGE_INTEGER where;
          where.QuadPart = off;
          NtIoStatus io{};
          LONG status = write ? NtWriteFile(h.direct.get(), nullptr, nullptr, nullptr, &io,
                                            buf.data(), length, &where, nullptr)
                              : NtReadFile(h.direct.get(), nullptr, nullptr, nullptr, &io,
                                           buf.data(), length, &where, nullptr);
          return Unit(status == 0 && io.information == length);
        }
        OVERLAPPED ov = at(off);
        DWORD done = 0;
        BOOL ok = write ? ::WriteFile(h.direct.get(), buf.data(), length, &done, &ov)
                        : ::ReadFile(h.direct.get(), buf.data(), length, &done, &ov);
        return Unit(ok && done == length);
      },
      [&] {
        int64_t off = object.next();
        fusehost::Stat st;
        if (layer && s.mirror.Getattr(h.fuse, st, h.object) != 0)
          return Unit(false);
        int rc = write ? s.mirror.Write(h.fuse, buf, off, h.object)
                       : s.mirror.Read(h.fuse, buf, off, h.object);
        return Unit(rc == expected);
      },
      [&] {
        int64_t off = table.next();
        abi::fuse_stat_ex st{};
        if (layer && s.ops.fgetattr(fuse, &st.st, &h.table) != 0)
          return Unit(false);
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
        base::UniqueHandle h(::CreateFileW(n.win.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_WRITE,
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

// The layer's sequences: the calls WinFsp's layer makes for one Windows request, through the
// table (and the same calls on the object), against what a Windows program pays directly.

constexpr int kLayerCreate = 0x502; // O_CREAT | O_EXCL | O_RDWR, C run-time numbering
constexpr int kObjectCreate = mirror::kORdwr | mirror::kOCreat | mirror::kOExcl;
constexpr uint32_t kCreateMode = 0100777;
constexpr int kMissing = -fusehost::kENOENT;
constexpr uint32_t kModeType = 0170000;
constexpr uint32_t kModeLink = 0120000;

Row sequence(Row row) {
  row.sequence = true;
  return row;
}

// Open and close of an existing file: the layer describes the entry first and flushes on
// every close.
Row layerOpenClose(const Subjects &s, std::wstring_view file, const char *operation) {
  const Names n = names(s, file);
  const char *fuse = n.fuse.c_str();
  return sequence(Measure(
      s.settings, operation, 1.10,
      [&] {
        HANDLE h = openDirect(n.win, kReadOnly);
        return Unit(h != INVALID_HANDLE_VALUE && ::CloseHandle(h));
      },
      [&] {
        fusehost::Stat st;
        FileHandle fh = kNoHandle;
        return Unit(s.mirror.Getattr(n.fuse, st, kNoHandle) == 0 &&
                    s.mirror.Open(n.fuse, kReadOnly, fh) == 0 && s.mirror.Flush(n.fuse, fh) == 0 &&
                    s.mirror.Release(n.fuse, fh) == 0);
      },
      [&] {
        abi::fuse_stat_ex st{};
        abi::fuse_file_info fi{};
        fi.flags = kReadOnly;
        return Unit(s.ops.getattr(fuse, &st.st) == 0 && s.ops.open(fuse, &fi) == 0 &&
                    s.ops.flush(fuse, &fi) == 0 && s.ops.release(fuse, &fi) == 0);
      }));
}

// A new name per call, "<dir>/<way>-<serial>", rewritten in place so that naming allocates
// nothing while allocations count.
class FreshNames {
public:
  FreshNames(const Subjects &s, wchar_t way) {
    std::wstring rel = std::wstring(kLifeDir) + L'\\' + way + L"-0000000";
    win_ = s.tree.path(rel);
    std::wstring fuseRel = rel;
    fuseRel[std::wstring_view(kLifeDir).size()] = L'/';
    fuse_ = fusePath(fuseRel);
  }
  void next() {
    unsigned n = ++serial_;
    for (size_t i = 1; i <= kDigits; ++i, n /= 10) {
      win_[win_.size() - i] = static_cast<wchar_t>(L'0' + n % 10);
      fuse_[fuse_.size() - i] = static_cast<char>('0' + n % 10);
    }
  }
  const std::wstring &win() const { return win_; }
  const std::string &fuse() const { return fuse_; }

private:
  static constexpr size_t kDigits = 7;
  std::wstring win_;
  std::string fuse_;
  unsigned serial_ = 0;
};

// Every file the small-file rows left behind.
void emptyDirectory(const std::wstring &dir) {
  WIN32_FIND_DATAW found;
  base::UniqueFind find(::FindFirstFileW((dir + L"\\*").c_str(), &found));
  if (!find)
    return;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      ::DeleteFileW((dir + L'\\' + found.cFileName).c_str());
  } while (::FindNextFileW(find.get(), &found));
}

// A new 4 KiB file: the layer first learns that the name is free, creates it exclusively,
// writes, and flushes on the close.
Row layerSmallFile(const Subjects &s) {
  std::vector<char> data(4 * kKiB, 's');
  const int expected = static_cast<int>(data.size());
  FreshNames direct(s, L'd'), object(s, L'o'), table(s, L't');
  Row row = sequence(Measure(
      s.settings, "Small-file life (4 KiB)", 1.15,
      [&] {
        direct.next();
        base::UniqueHandle h(::CreateFileW(direct.win().c_str(), GENERIC_READ | GENERIC_WRITE,
                                           kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                           nullptr));
        DWORD done = 0;
        return Unit(
            h &&
            ::WriteFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &done, nullptr) &&
            done == data.size());
      },
      [&] {
        object.next();
        const std::string &p = object.fuse();
        fusehost::Stat st;
        FileHandle fh = kNoHandle;
        bool ok = s.mirror.Getattr(p, st, kNoHandle) == kMissing &&
                  s.mirror.Create(p, kObjectCreate, kCreateMode, fh) == 0 &&
                  s.mirror.Write(p, data, 0, fh) == expected && s.mirror.Flush(p, fh) == 0;
        return Unit(fh != kNoHandle && s.mirror.Release(p, fh) == 0 && ok);
      },
      [&] {
        table.next();
        const char *p = table.fuse().c_str();
        abi::fuse_stat_ex st{};
        abi::fuse_file_info fi{};
        fi.flags = kLayerCreate;
        bool created =
            s.ops.getattr(p, &st.st) == kMissing && s.ops.create(p, kCreateMode, &fi) == 0;
        bool ok = created && s.ops.write(p, data.data(), data.size(), 0, &fi) == expected &&
                  s.ops.flush(p, &fi) == 0;
        return Unit(created && s.ops.release(p, &fi) == 0 && ok);
      }));
  emptyDirectory(s.tree.path(kLifeDir));
  return row;
}

// What the layer's filler keeps: how many entries came, and the names that came without a
// stat (or as links), about which it asks getattr.
struct Unstatted {
  uint64_t listed = 0;
  uint64_t unstatted = 0;
  std::string names; // each NUL-terminated
  void clear() {
    listed = unstatted = 0;
    names.clear();
  }
  void add(const char *name, bool statted) {
    ++listed;
    if (!statted) {
      ++unstatted;
      names += name;
      names.push_back('\0');
    }
  }
};

int fillUnstatted(void *buf, const char *name, const abi::fuse_stat *st, int64_t) {
  static_cast<Unstatted *>(buf)->add(name, st && (st->st_mode & kModeType) != kModeLink);
  return 0;
}

// Every name of `names` as a path under `dir`, given to `stat`; answers how many it accepted.
// `path` is reused, so no entry allocates here.
template <typename Stat>
uint64_t statEach(const std::string &dir, const std::string &names, std::string &path, Stat stat) {
  uint64_t done = 0;
  for (size_t at = 0; at < names.size();) {
    std::string_view name = names.c_str() + at;
    at += name.size() + 1;
    path.assign(dir);
    path += '/';
    path += name;
    done += stat(path) ? 1 : 0;
  }
  return done;
}

// A listing as Windows programs get it: the layer lists, then asks getattr about every entry
// that came without a stat ("." and ".." included).
Row layerListing(const Subjects &s, std::wstring_view dir, uint64_t entries) {
  std::string operation = "Listing, " + std::to_string(entries) + " entries";
  std::wstring pattern = s.tree.path(dir) + L"\\*";
  std::string fuse = fusePath(dir);
  Unstatted seen;
  std::string path;
  seen.names.reserve(64);
  path.reserve(fuse.size() + 256);
  // Every entry listed, and every one without a stat described.
  auto entriesIf = [&](bool ok, uint64_t statted) {
    return Unit(ok && seen.listed == entries + 2 && statted == seen.unstatted) * entries;
  };
  Row row = sequence(Measure(
      s.settings, operation.c_str(), 1.00,
      [&] { return Unit(listDirect(pattern) == entries + 2) * entries; },
      [&] {
        FileHandle fh = kNoHandle;
        seen.clear();
        auto fill = [&](const char *name, const fusehost::Stat *st, int64_t) {
          seen.add(name, st && (st->st_mode & kModeType) != kModeLink);
          return true;
        };
        if (s.mirror.Opendir(fuse, fh) != 0)
          return Unit(false);
        int rc = s.mirror.Readdir(fuse, fill, 0, fh);
        uint64_t statted = statEach(fuse, seen.names, path, [&](const std::string &p) {
          fusehost::Stat st;
          return s.mirror.Getattr(p, st, kNoHandle) == 0;
        });
        return entriesIf(s.mirror.Releasedir(fuse, fh) == 0 && rc == 0, statted);
      },
      [&] {
        abi::fuse_file_info fi{};
        seen.clear();
        if (s.ops.opendir(fuse.c_str(), &fi) != 0)
          return Unit(false);
        int rc = s.ops.readdir(fuse.c_str(), &seen, fillUnstatted, 0, &fi);
        uint64_t statted = statEach(fuse, seen.names, path, [&](const std::string &p) {
          abi::fuse_stat_ex st{};
          return s.ops.getattr(p.c_str(), &st.st) == 0;
        });
        return entriesIf(s.ops.releasedir(fuse.c_str(), &fi) == 0 && rc == 0, statted);
      }));
  row.unit = "entry";
  return row;
}

// There and back; the layer first learns whether the new name exists.
Row layerRename(const Subjects &s) {
  std::wstring winA = s.tree.path(kRenameFrom), winB = s.tree.path(kRenameTo);
  std::string a = fusePath(kRenameFrom), b = fusePath(kRenameTo);
  auto move = [](const std::wstring &from, const std::wstring &to) {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  };
  auto object = [&](const std::string &from, const std::string &to) {
    fusehost::Stat st;
    return s.mirror.Getattr(to, st, kNoHandle) == kMissing && s.mirror.Rename(from, to) == 0;
  };
  auto table = [&](const std::string &from, const std::string &to) {
    abi::fuse_stat_ex st{};
    return s.ops.getattr(to.c_str(), &st.st) == kMissing &&
           s.ops.rename(from.c_str(), to.c_str()) == 0;
  };
  return sequence(Measure(
      s.settings, "Rename", 1.10, [&] { return 2 * Unit(move(winA, winB) && move(winB, winA)); },
      [&] { return 2 * Unit(object(a, b) && object(b, a)); },
      [&] { return 2 * Unit(table(a, b) && table(b, a)); }));
}

// A row through which the mirror may not allocate: a path operation on a path that fits the
// stack, or a call through a handle.
Row allocationFree(Row row) {
  row.allocationFree = true;
  return row;
}

} // namespace

std::vector<Row> MeasureOperations(const Subjects &s) {
  std::vector<Row> rows;
  rows.push_back(allocationFree(getattr(s, kPlainFile, "Getattr")));
  rows.push_back(allocationFree(getattr(s, kLargeFile, "Getattr, 4 MiB file")));
  rows.push_back(allocationFree(getattrMissing(s, L"", "the top folder (7 entries)")));
  rows.push_back(allocationFree(getattrMissing(
      s, kSmallList, "a folder of " + std::to_string(s.settings.smallList) + " entries")));
  rows.push_back(allocationFree(fgetattr(s)));
  rows.push_back(allocationFree(access(s)));
  // A listing allocates its record batches and the names' buffer, per listing.
  rows.push_back(readdir(s, kSmallList, s.settings.smallList));
  rows.push_back(readdir(s, kLargeList, s.settings.largeList));
  rows.push_back(allocationFree(openRelease(s)));
  rows.push_back(allocationFree(transfer(s, "Read 4 KiB", 4 * kKiB, 1.05, false)));
  rows.push_back(allocationFree(transfer(s, "Read 1 MiB", kMiB, 1.02, false)));
  rows.push_back(allocationFree(transfer(s, "Write 1 MiB", kMiB, 1.02, true)));
  rows.push_back(allocationFree(
      transfer(s, "Fgetattr + Write 4 KiB", 4 * kKiB, 0, true, Before::kFgetattrEveryWay)));
  rows.push_back(allocationFree(
      transfer(s, "Fgetattr + Write 1 MiB", kMiB, 0, true, Before::kFgetattrEveryWay)));
  rows.push_back(allocationFree(mkdirRmdir(s)));
  rows.push_back(allocationFree(rename(s)));
  rows.push_back(allocationFree(statfs(s)));
  rows.push_back(allocationFree(utimens(s)));

  rows.push_back(allocationFree(layerOpenClose(s, kPlainFile, "Open + close")));
  rows.push_back(allocationFree(layerOpenClose(s, kLargeFile, "Open + close, 4 MiB file")));
  rows.push_back(allocationFree(
      sequence(transfer(s, "Write 4 KiB", 4 * kKiB, 1.25, true, Before::kFgetattr))));
  rows.push_back(
      allocationFree(sequence(transfer(s, "Write 1 MiB", kMiB, 1.02, true, Before::kFgetattr))));
  rows.push_back(allocationFree(layerSmallFile(s)));
  rows.push_back(layerListing(s, kSmallList, s.settings.smallList));
  rows.push_back(layerListing(s, kLargeList, s.settings.largeList));
  rows.push_back(allocationFree(layerRename(s)));
  CheckAllocationFree(rows);
  return rows;
}

} // namespace parlin::bench
