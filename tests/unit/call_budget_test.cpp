// The Windows calls each operation of the mirror makes, counted where the program really
// crosses into the system: its own import slots (the mirror is linked into this test
// program). Each row names the calls its operation needs; a call beyond them fails the row,
// and so does one of them no longer made, so that the table stays the truth. Exact, not
// timed: an operation that grows a call fails here on any machine.
#include "base/unique_handle.h"
#include "fusehost/fuse_file_system.h"
#include "import_counter.h"
#include "mirror/mirror.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace parlin::mirror {
namespace {

using fusehost::FileHandle;
using fusehost::kNoHandle;
using fusehost::Stat;

constexpr size_t kSmallBytes = 6;
constexpr size_t kLargeBytes = size_t{4} << 20;
constexpr size_t kTransfer = 4096;
// Entries of 14-character names take 96-byte records: 1,500 of them fill the mirror's 64 KiB
// batches three times.
constexpr int kManyEntries = 1500;

// The source tree of one row, made anew for it, and the mirror over it.
struct Subject {
  explicit Subject(std::string fileName) : file("/" + fileName) {}
  ~Subject() {
    if (fh != kNoHandle)
      fs->Release(file, fh);
  }
  Subject(const Subject &) = delete;
  Subject &operator=(const Subject &) = delete;

  testing::TempTree tree;
  std::unique_ptr<Mirror> fs = NewMirror(tree.root());
  const std::string file; // the row's file, small or large
  FileHandle fh = kNoHandle;
};

struct Row {
  const char *what;
  bool eachFile; // run on the small and on the large file
  std::function<void(Subject &)> prepare;
  std::function<bool(Subject &)> operation; // true where it answered as it should
  std::vector<std::string> budget;
};

void nothing(Subject &) {}

std::function<void(Subject &)> opened(int flags) {
  return [flags](Subject &s) { ASSERT_EQ(s.fs->Open(s.file, flags, s.fh), 0); };
}

void makeDir(Subject &s) { s.tree.mkdir("d"); }

std::function<void(Subject &)> manyEntries(int count) {
  return [count](Subject &s) {
    s.tree.mkdir("d");
    for (int i = 0; i < count; ++i) {
      std::string name = std::to_string(100000 + i);
      s.tree.write("d/entry-" + name + ".t", "");
    }
  };
}

bool readdir(Subject &s, int want) {
  int listed = 0;
  auto fill = [&](const char *, const Stat *, int64_t) { return ++listed > 0; };
  return s.fs->Readdir("/d", fill, 0, 0) == 0 && listed == want + 2;
}

const std::vector<Row> &rows() {
  const std::string nt = "NtQueryFullAttributesFile", info = "GetFileInformationByHandleEx",
                    create = "CreateFileW", close = "CloseHandle",
                    setInfo = "SetFileInformationByHandle", finalName = "GetFinalPathNameByHandleW";
  static const std::vector<Row> table = {
      {"getattr by name",
       true,
       nothing,
       [](Subject &s) {
         Stat st;
         return s.fs->Getattr(s.file, st, kNoHandle) == 0;
       },
       {nt}},
      {"getattr of a missing name",
       false,
       nothing,
       [](Subject &s) {
         Stat st;
         return s.fs->Getattr("/missing", st, kNoHandle) == -fusehost::kENOENT;
       },
       {nt}},
      {"getattr of the root",
       false,
       nothing,
       [](Subject &s) {
         Stat st;
         return s.fs->Getattr("/", st, kNoHandle) == 0;
       },
       {nt}},
      {"getattr through the handle",
       true,
       opened(fusehost::kORdwr),
       [](Subject &s) {
         Stat st;
         return s.fs->Getattr(s.file, st, s.fh) == 0;
       },
       {info, info}},
      {"access", true, nothing, [](Subject &s) { return s.fs->Access(s.file, 4) == 0; }, {nt}},
      {"access for delete",
       true,
       nothing,
       [](Subject &s) { return s.fs->Access(s.file, fusehost::kDeleteOk) == 0; },
       {create, close}},
      {"open for reading",
       true,
       nothing,
       [](Subject &s) { return s.fs->Open(s.file, fusehost::kORdonly, s.fh) == 0; },
       {create}},
      {"open for writing, truncated",
       true,
       nothing,
       [](Subject &s) {
         return s.fs->Open(s.file, fusehost::kOWronly | fusehost::kOTrunc, s.fh) == 0;
       },
       {create, "SetEndOfFile"}},
      {"create",
       false,
       nothing,
       [](Subject &s) {
         int flags = fusehost::kORdwr | fusehost::kOCreat | fusehost::kOExcl;
         return s.fs->Create("/new.txt", flags, 0644, s.fh) == 0;
       },
       {create}},
      {"mknod",
       false,
       nothing,
       [](Subject &s) { return s.fs->Mknod("/node", 0100644, 0) == 0; },
       {create, close}},
      {"read 4 KiB",
       true,
       opened(fusehost::kORdonly),
       [](Subject &s) {
         char buf[kTransfer];
         return s.fs->Read(s.file, buf, 0, s.fh) >= 0;
       },
       {"NtReadFile"}},
      {"write 4 KiB",
       true,
       opened(fusehost::kOWronly),
       [](Subject &s) {
         const char buf[kTransfer] = {};
         return s.fs->Write(s.file, buf, kSmallBytes, s.fh) == static_cast<int>(kTransfer);
       },
       {"NtWriteFile"}},
      {"flush",
       true,
       opened(fusehost::kOWronly),
       [](Subject &s) { return s.fs->Flush(s.file, s.fh) == 0; },
       {}},
      {"fsync",
       true,
       opened(fusehost::kOWronly),
       [](Subject &s) { return s.fs->Fsync(s.file, false, s.fh) == 0; },
       {"FlushFileBuffers"}},
      {"release",
       true,
       opened(fusehost::kORdonly),
       [](Subject &s) {
         FileHandle fh = s.fh;
         s.fh = kNoHandle;
         return s.fs->Release(s.file, fh) == 0;
       },
       {close}},
      {"truncate by name",
       true,
       nothing,
       [](Subject &s) { return s.fs->Truncate(s.file, 1, kNoHandle) == 0; },
       {create, setInfo, close}},
      {"truncate through the handle",
       true,
       opened(fusehost::kOWronly),
       [](Subject &s) { return s.fs->Truncate(s.file, 1, s.fh) == 0; },
       {setInfo}},
      {"unlink",
       true,
       nothing,
       [](Subject &s) { return s.fs->Unlink(s.file) == 0; },
       {"DeleteFileW"}},
      {"rmdir",
       false,
       makeDir,
       [](Subject &s) { return s.fs->Rmdir("/d") == 0; },
       {"RemoveDirectoryW"}},
      {"mkdir",
       false,
       nothing,
       [](Subject &s) { return s.fs->Mkdir("/d", 0755) == 0; },
       {"CreateDirectoryW"}},
      {"rename",
       true,
       nothing,
       [](Subject &s) { return s.fs->Rename(s.file, "/renamed") == 0; },
       {"MoveFileExW", "CompareStringOrdinal"}},
      {"link",
       true,
       nothing,
       [](Subject &s) { return s.fs->Link(s.file, "/linked") == 0; },
       {"CreateHardLinkW"}},
      {"symlink",
       false,
       nothing,
       [](Subject &s) { return s.fs->Symlink("small.txt", "/link") == 0; },
       {nt, "CreateSymbolicLinkW"}},
      // Under Wine no entry is a link: a file's answer that it is none.
      {"readlink of a file",
       true,
       nothing,
       [](Subject &s) {
         std::string target;
         return s.fs->Readlink(s.file, target) == -fusehost::kEINVAL;
       },
       {create, "DeviceIoControl", close}},
      {"chmod",
       true,
       nothing,
       [](Subject &s) { return s.fs->Chmod(s.file, 0444) == 0; },
       {"GetFileAttributesW", "SetFileAttributesW"}},
      // The mode the entry already has: nothing to write.
      {"chmod that changes nothing",
       true,
       nothing,
       [](Subject &s) { return s.fs->Chmod(s.file, 0644) == 0; },
       {"GetFileAttributesW"}},
      {"chflags",
       true,
       nothing,
       [](Subject &s) { return s.fs->Chflags(s.file, 0x8000) == 0; },
       {"GetFileAttributesW", "SetFileAttributesW"}},
      {"utimens",
       true,
       nothing,
       [](Subject &s) {
         fusehost::Timespec times[] = {{1000, 0}, {2000, 0}};
         return s.fs->Utimens(s.file, times) == 0;
       },
       {create, "SetFileTime", close}},
      {"setcrtime",
       true,
       nothing,
       [](Subject &s) {
         return s.fs->Setcrtime(s.file, {1000, 0}) == 0;
       },
       {create, setInfo, close}},
      {"statfs",
       false,
       nothing,
       [](Subject &s) {
         fusehost::Statvfs st;
         return s.fs->Statfs("/", st) == 0;
       },
       {"GetDiskFreeSpaceExW"}},
      {"opendir",
       false,
       makeDir,
       [](Subject &s) {
         FileHandle fh = kNoHandle;
         return s.fs->Opendir("/d", fh) == 0;
       },
       {nt}},
      // Per batch of records one query, and one more that finds none left; then the folder's
      // own two for ".".
      {"readdir, one batch",
       false,
       manyEntries(3),
       [](Subject &s) { return readdir(s, 3); },
       {create, info, info, info, info, close}},
      {"readdir, three batches",
       false,
       manyEntries(kManyEntries),
       [](Subject &s) { return readdir(s, kManyEntries); },
       {create, info, info, info, info, info, info, close}},
      {"releasedir", false, makeDir, [](Subject &s) { return s.fs->Releasedir("/d", 0) == 0; }, {}},
      // The root's own final name is asked anew every time.
      {"getpath through the handle",
       true,
       opened(fusehost::kORdonly),
       [](Subject &s) {
         std::string path;
         return s.fs->Getpath(s.file, path, s.fh) == 0 && path == s.file;
       },
       {finalName, create, finalName, close}},
      {"getpath by name",
       true,
       nothing,
       [](Subject &s) {
         std::string path;
         return s.fs->Getpath(s.file, path, kNoHandle) == 0 && path == s.file;
       },
       {create, finalName, close, create, finalName, close}},
  };
  return table;
}

// The calls that are requests to the system: the thread's last-error code, which an owning
// handle keeps across its close, is only read and written back.
std::vector<std::string> requests(std::vector<std::string> calls) {
  std::erase_if(calls, [](const std::string &name) {
    return name == "GetLastError" || name == "SetLastError";
  });
  return calls;
}

// What one multiset holds beyond the other, joined for a message.
std::string beyond(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  std::vector<std::string> extra;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(extra));
  std::ostringstream out;
  for (const std::string &name : extra)
    out << (out.tellp() > 0 ? ", " : "") << name;
  return out.str();
}

TEST(CallBudget, EveryOperationMakesTheCallsOfItsBudgetAndNoOther) {
  for (const Row &row : rows()) {
    for (const char *size : {"small", "large"}) {
      if (!row.eachFile && size[0] == 'l')
        continue;
      const bool large = size[0] == 'l';
      const std::string label =
          std::string(row.what) + (row.eachFile ? std::string(", ") + size + " file" : "");
      Subject s(large ? "large.bin" : "small.txt");
      s.tree.write(s.file.substr(1), std::string(large ? kLargeBytes : kSmallBytes, 'x'));
      row.prepare(s);
      if (::testing::Test::HasFatalFailure())
        return;
      std::vector<std::string> made;
      bool answered = false;
      {
        testing::ImportCounter counter(::GetModuleHandleW(nullptr));
        ASSERT_TRUE(counter.ok()) << "the import slots could not be redirected";
        counter.reset();
        answered = row.operation(s);
        made = requests(counter.calls());
      }
      EXPECT_TRUE(answered) << label << ": the operation did not answer as it should";
      std::vector<std::string> budget = row.budget;
      std::sort(budget.begin(), budget.end());
      EXPECT_EQ(beyond(made, budget), "") << label << ": calls beyond the budget";
      EXPECT_EQ(beyond(budget, made), "") << label << ": calls of the budget not made";
    }
  }
}

// The counting itself: every call through the slots, once, by its name.
TEST(CallBudget, TheCounterCountsEachCallAtTheImportSlot) {
  testing::TempTree tree;
  tree.write("f.txt", "x");
  const std::wstring path = tree.wide("f.txt");
  testing::ImportCounter counter(::GetModuleHandleW(nullptr));
  ASSERT_TRUE(counter.ok());
  EXPECT_GT(counter.counted(), 10u);
  counter.reset();
  EXPECT_NE(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
  base::UniqueHandle h(
      ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(h);
  h.reset();
  EXPECT_EQ(requests(counter.calls()),
            (std::vector<std::string>{"CloseHandle", "CreateFileW", "GetFileAttributesW",
                                      "GetFileAttributesW"}));
}

} // namespace
} // namespace parlin::mirror
