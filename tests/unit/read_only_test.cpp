// A mirror served read-only, on a real tree: every change is refused before it reaches the
// source, every read still answers; and how the options ask for it.
#include "app/mount_options.h"
#include "base/text.h"
#include "fusehost/read_only_file_system.h"
#include "mirror/mirror.h"
#include "temp_tree.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace parlin::fusehost {
namespace {

using testing::TempTree;

// Everything a change could touch: each entry's attributes, size, times and content.
std::map<std::string, std::string> snapshot(const TempTree &tree) {
  // Keyed by path in a sorted map, so two snapshots compare equal whatever order the directory
  // iterator yields entries in.
  std::map<std::string, std::string> out;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(tree.wide(""))) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ::GetFileAttributesExW(entry.path().c_str(), GetFileExInfoStandard, &data);
    std::ostringstream row;
    // The last access time is left out: taking a snapshot reads every file, which may itself move
    // that time.
    row << data.dwFileAttributes << ' ' << data.nFileSizeLow << ' '
        << data.ftCreationTime.dwLowDateTime << ' ' << data.ftLastWriteTime.dwLowDateTime << ' '
        << data.ftLastWriteTime.dwHighDateTime;
    // Directories have no content to stream. The temporary ifstream lives until the end of the
    // whole statement, long enough for its buffer to be copied. An empty file inserts nothing and
    // sets row's failbit, which does no harm because nothing is written to row afterwards.
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      row << ' ' << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    out[base::wideToUtf8(entry.path().wstring())] = row.str();
  }
  return out;
}

// Two views of one tree: changes are tried through guard, while tree looks at the source directly,
// past both file systems.
class ReadOnlyTest : public ::testing::Test {
protected:
  void SetUp() override {
    tree.write("file.txt", "content");
    tree.mkdir("dir");
    tree.write("dir/inner.txt", "x");
    tree.mkdir("empty");
    mirror = mirror::NewMirror(tree.root());
    // Built over *mirror, so the mirror has to exist first; the member order below also destroys
    // guard before mirror.
    guard = std::make_unique<ReadOnlyFileSystem>(*mirror);
  }

  TempTree tree;
  std::unique_ptr<mirror::Mirror> mirror;
  std::unique_ptr<ReadOnlyFileSystem> guard;
};

TEST_F(ReadOnlyTest, EveryChangeIsRefusedAndTheSourceStaysAsItWas) {
  // Taken after SetUp has filled the tree and before the first call, so any difference at the end
  // comes from the cases.
  const auto before = snapshot(tree);
  FuseFileSystem &g = *guard;
  // A time long before the files were written, so a time change that slipped through would show in
  // the snapshot.
  const Timespec when{1000000000, 0};
  const Timespec times[2] = {when, when};
  const char value[] = "v";
  // The lambdas capture the locals by reference and run only in the loop below, while those locals
  // are still alive.
  struct Case {
    const char *what;
    std::function<int()> call;
  } cases[] = {
      {"open for writing",
       [&] {
         FileHandle fh;
         return g.Open("/file.txt", kOWronly, fh);
       }},
      {"open for reading and writing",
       [&] {
         FileHandle fh;
         return g.Open("/file.txt", kORdwr, fh);
       }},
      {"open to empty",
       [&] {
         // The access mode alone says read-only here; the truncate flag must be enough for a
         // refusal, or the file would lose its content. The create and append cases below likewise
         // pair kORdonly with one flag.
         FileHandle fh;
         return g.Open("/file.txt", kORdonly | kOTrunc, fh);
       }},
      {"open to create",
       [&] {
         FileHandle fh;
         return g.Open("/new.txt", kORdonly | kOCreat, fh);
       }},
      {"open to append",
       [&] {
         FileHandle fh;
         return g.Open("/file.txt", kORdonly | kOAppend, fh);
       }},
      {"create",
       [&] {
         FileHandle fh;
         return g.Create("/new.txt", kORdwr | kOCreat | kOExcl, 0600, fh);
       }},
      {"create over a file",
       [&] {
         // Unlike the exclusive create above, this names an existing file, where a call let
         // through would empty it.
         FileHandle fh;
         return g.Create("/file.txt", kOWronly | kOCreat | kOTrunc, 0600, fh);
       }},
      {"mknod", [&] { return g.Mknod("/node", 0100600, 0); }},
      {"mkdir", [&] { return g.Mkdir("/newdir", 0700); }},
      {"unlink", [&] { return g.Unlink("/file.txt"); }},
      {"rmdir", [&] { return g.Rmdir("/empty"); }},
      {"rename", [&] { return g.Rename("/file.txt", "/moved.txt"); }},
      {"rename a folder", [&] { return g.Rename("/dir", "/dir2"); }},
      {"link", [&] { return g.Link("/file.txt", "/second.txt"); }},
      {"symlink", [&] { return g.Symlink("file.txt", "/link"); }},
      {"chmod", [&] { return g.Chmod("/file.txt", 0500); }},
      {"chown", [&] { return g.Chown("/file.txt", 0, 0); }},
      {"chflags", [&] { return g.Chflags("/file.txt", 0x8000); }},
      {"utimens", [&] { return g.Utimens("/file.txt", times); }},
      {"setcrtime", [&] { return g.Setcrtime("/file.txt", when); }},
      {"setchgtime", [&] { return g.Setchgtime("/file.txt", when); }},
      {"truncate", [&] { return g.Truncate("/file.txt", 0, kNoHandle); }},
      {"write",
       [&] {
         // The length is given as 1, so the literal's closing NUL is not part of the data.
         return g.Write("/file.txt", {value, 1}, 0, kNoHandle);
       }},
      {"setxattr",
       [&] {
         return g.Setxattr("/file.txt", "user.a", {value, 1}, 0);
       }},
      {"removexattr", [&] { return g.Removexattr("/file.txt", "user.a"); }},
      {"may it be deleted", [&] { return g.Access("/file.txt", kDeleteOk); }},
      {"may it be written", [&] { return g.Access("/file.txt", 2); }},
  };
  // The last two cases change nothing but ask whether a change would be allowed, and must get the
  // same refusal as the change itself.
  for (const Case &c : cases)
    EXPECT_EQ(c.call(), -kEROFS) << c.what;
  // The return codes alone would miss a call that changed the source and then reported -kEROFS;
  // comparing the whole tree catches it.
  EXPECT_EQ(snapshot(tree), before);
}

TEST_F(ReadOnlyTest, ReadsListingsAndPathsStillAnswer) {
  FuseFileSystem &g = *guard;
  Stat st;
  EXPECT_EQ(g.Getattr("/file.txt", st, kNoHandle), 0);
  // The seven bytes of "content".
  EXPECT_EQ(st.st_size, 7);
  EXPECT_EQ(g.Access("/file.txt", 4), 0);
  // A missing name keeps its own error instead of becoming -kEROFS.
  EXPECT_EQ(g.Access("/missing", 0), -kENOENT);

  FileHandle fh = kNoHandle;
  ASSERT_EQ(g.Open("/file.txt", kORdonly, fh), 0);
  // Larger than the file, so Read must return the 7 bytes there are, not the 16 asked for. It adds
  // no terminator, hence the explicit length when the string is built.
  char buf[16];
  EXPECT_EQ(g.Read("/file.txt", buf, 0, fh), 7);
  EXPECT_EQ(std::string(buf, 7), "content");
  EXPECT_EQ(g.Getattr("/file.txt", st, fh), 0);
  std::string path;
  // Asked for in the wrong case, the name comes back as it is stored on disk.
  EXPECT_EQ(g.Getpath("/FILE.TXT", path, fh), 0);
  EXPECT_EQ(path, "/file.txt");
  // Flush and Fsync change nothing on a handle opened for reading, so they have to succeed rather
  // than be refused.
  EXPECT_EQ(g.Flush("/file.txt", fh), 0);
  EXPECT_EQ(g.Fsync("/file.txt", false, fh), 0);
  EXPECT_EQ(g.Release("/file.txt", fh), 0);

  FileHandle dh = kNoHandle;
  ASSERT_EQ(g.Opendir("/dir", dh), 0);
  std::vector<std::string> names;
  EXPECT_EQ(g.Readdir(
                "/dir",
                [&](const char *name, const Stat *, int64_t) {
                  // Copies the name, so the list does not depend on the pointer after the callback
                  // returns.
                  names.emplace_back(name);
                  return true;
                },
                0, dh),
            0);
  // Searched for rather than compared with a full list, so neither the order nor entries such as
  // "." matter.
  EXPECT_NE(std::find(names.begin(), names.end(), "inner.txt"), names.end());
  EXPECT_EQ(g.Releasedir("/dir", dh), 0);
  Statvfs vfs;
  EXPECT_EQ(g.Statfs("/", vfs), 0);
}

} // namespace
} // namespace parlin::fusehost

namespace parlin {
namespace {

// The last word on an option wins: "ro" then "rw" is writable, "rw,ro" is read-only. Only
// FileInfoTimeout=-1 counts as caching file data; 0, 1000 and an empty value do not, nor does -1
// given to DirInfoTimeout.
TEST(MountOptions, ReadOnlyAndTheFileDataCacheAsTheLayerReadsThem) {
  struct Case {
    std::vector<std::string> words;
    bool readOnly, cachesFileData;
  } cases[] = {
      {{"-o", "ro"}, true, false},
      {{"-oro"}, true, false},
      {{"-o", "volname=X,ro"}, true, false},
      {{"-o", "ro,volname=X"}, true, false},
      {{"-o", "ro", "-o", "rw"}, false, false},
      {{"-o", "rw,ro"}, true, false},
      // a value, another option's name or a lone word is no `ro`
      {{"-o", "volname=ro"}, false, false},
      {{"-o", "rom"}, false, false},
      {{"ro"}, false, false},
      {{"-o"}, false, false},
      {{"-o", "FileInfoTimeout=-1"}, false, true},
      {{"-oFileInfoTimeout=-1,ro"}, true, true},
      {{"-o", "FileInfoTimeout=-1", "-o", "FileInfoTimeout=1000"}, false, false},
      {{"-o", "FileInfoTimeout=1000"}, false, false},
      {{"-o", "FileInfoTimeout=0"}, false, false},
      {{"-o", "FileInfoTimeout="}, false, false},
      {{"-o", "DirInfoTimeout=-1"}, false, false},
  };
  for (const Case &c : cases) {
    // The words joined together, so a failure shows which command line it belongs to.
    std::ostringstream shown;
    for (const std::string &w : c.words)
      shown << w << ' ';
    const MountOptions got = readMountOptions(c.words);
    // Both fields are checked in every case, so an option that wrongly set the other field would
    // be noticed.
    EXPECT_EQ(got.readOnly, c.readOnly) << shown.str();
    EXPECT_EQ(got.cachesFileData, c.cachesFileData) << shown.str();
  }
}

} // namespace
} // namespace parlin
