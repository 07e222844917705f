/*
 * Builds files in a temporary tree, lists them through a Mirror and compares names, stats and
 * return codes with what is on disk. Most tests go through the list helper, whose callback gathers
 * what Readdir offers into two parallel vectors. Paths for the tree are relative to its root,
 * paths for the mirror begin with a slash. "." and ".." are expected first and the rest in no
 * fixed order, so comparisons of several entries use sorted copies or sets.
 */
#include "mirror/mirror.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace parlin::mirror {
namespace {

using fusehost::kNoHandle;

class ListingTest : public ::testing::Test {
protected:
  ListingTest() : fs(NewMirror(tree.root())) {}

  struct Listing {
    int rc;
    std::vector<std::string> names;
    std::vector<std::optional<fusehost::Stat>> stats; // one per name
  };
  // Lists `path`, accepting at most `accept` entries (the layer's buffer).
  Listing list(const std::string &path, size_t accept = SIZE_MAX, int64_t off = 0,
               fusehost::FileHandle fh = 0) {
    Listing out;
    out.rc = fs->Readdir(
        path,
        [&](const char *name, const fusehost::Stat *st, int64_t entryOff) {
          // Offset 0 tells a FUSE host that the listing comes whole in one pass, with no position
          // to resume from.
          EXPECT_EQ(entryOff, 0);
          out.names.push_back(name);
          // The stat is copied because it is read after Readdir has returned; a null pointer
          // becomes nullopt, which keeps stats[i] paired with names[i].
          out.stats.push_back(st ? std::optional(*st) : std::nullopt);
          // The name is stored before the answer is given, so a refused name is still in the
          // result: with accept 0 or 1 the first call already returns false, with 3 the third
          // does.
          return out.names.size() < accept;
        },
        off, fh);
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // tree must stay above fs: members are built in this order and the constructor passes
  // tree.root() to NewMirror. Destruction runs backwards, so the mirror goes first.
  testing::TempTree tree;
  std::unique_ptr<Mirror> fs;
};

TEST_F(ListingTest, Opendir) {
  tree.write("f.txt", "x");
  tree.mkdir("d");
  struct Case {
    const char *path;
    int rc;
    fusehost::FileHandle fh;
  } cases[] = {
      {"/d", 0, 0},
      {"/", 0, 0},
      {"/f.txt", -20, kNoHandle},
      {"/missing", -2, kNoHandle},
      {"/missing/x", -2, kNoHandle},
  };
  for (const Case &c : cases) {
    // The odd start value shows that Opendir sets the handle either way: 0 on success, kNoHandle
    // beside -ENOTDIR (-20) or -ENOENT (-2).
    fusehost::FileHandle fh = 12345;
    EXPECT_EQ(fs->Opendir(c.path, fh), c.rc) << c.path;
    EXPECT_EQ(fh, c.fh) << c.path;
  }
  EXPECT_EQ(fs->Releasedir("/d", 0), 0);
  EXPECT_EQ(fs->Fsyncdir("/d", true, 0), 0);
}

TEST_F(ListingTest, EmptyDirectoryOffersOnlyDotAndDotDot) {
  tree.mkdir("empty");
  Listing l = list("/empty");
  EXPECT_EQ(l.rc, 0);
  EXPECT_EQ(l.names, (std::vector<std::string>{".", ".."}));
}

TEST_F(ListingTest, RootListsEveryEntryOnceWithHiddenSystemAndNonBmpNames) {
  const std::string smiley = "\xF0\x9F\x98\x80.txt"; // U+1F600: one four-byte sequence
  // In UTF-16 the first character is the surrogate pair D83D DE00; converting the two units one by
  // one would give six bytes instead of four.
  tree.write(smiley, "");
  tree.write("plain.txt", "");
  tree.write("hidden.txt", "");
  tree.mkdir("sub");
  tree.write("sub/inner.txt", "");
  ASSERT_TRUE(tree.setAttributes("hidden.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

  Listing l = list("/");
  ASSERT_EQ(l.rc, 0);
  ASSERT_GE(l.names.size(), 2u);
  EXPECT_EQ(l.names[0], ".");
  EXPECT_EQ(l.names[1], "..");
  std::vector<std::string> rest(l.names.begin() + 2, l.names.end());
  EXPECT_EQ(sorted(rest), sorted({smiley, "plain.txt", "hidden.txt", "sub"}));

  // Offset and handle carry no meaning: every call lists from the start.
  EXPECT_EQ(list("/", SIZE_MAX, 3, 999).names, l.names);
}

// Field by field, so that a difference names its field.
void expectSameStat(const fusehost::Stat &listed, const fusehost::Stat &got,
                    const std::string &name) {
#define EXPECT_SAME(field) EXPECT_EQ(listed.field, got.field) << name << ": " #field
  EXPECT_SAME(st_dev);
  EXPECT_SAME(st_ino);
  EXPECT_SAME(st_mode);
  EXPECT_SAME(st_nlink);
  EXPECT_SAME(st_uid);
  EXPECT_SAME(st_gid);
  EXPECT_SAME(st_rdev);
  EXPECT_SAME(st_size);
  EXPECT_SAME(st_atim.tv_sec);
  EXPECT_SAME(st_atim.tv_nsec);
  EXPECT_SAME(st_mtim.tv_sec);
  EXPECT_SAME(st_mtim.tv_nsec);
  EXPECT_SAME(st_ctim.tv_sec);
  EXPECT_SAME(st_ctim.tv_nsec);
  EXPECT_SAME(st_blksize);
  EXPECT_SAME(st_blocks);
  EXPECT_SAME(st_birthtim.tv_sec);
  EXPECT_SAME(st_birthtim.tv_nsec);
  EXPECT_SAME(st_flags);
#undef EXPECT_SAME
}

// The layer takes a listed stat in place of asking Getattr, so the two must agree.
TEST_F(ListingTest, EachEntryComesWithTheStatGetattrGives) {
  // 5 GiB is 0x140000000, so a size cut to its low 32 bits would read as 1 GiB.
  constexpr int64_t kFiveGiB = int64_t{5} << 30;
  const std::string smiley = "\xF0\x9F\x98\x80.txt";
  tree.mkdir("d");
  tree.mkdir("d/sub");
  tree.write("d/file.txt", "hello");
  tree.write("d/readonly.txt", "r");
  tree.write("d/hidden.txt", "h");
  tree.write("d/" + smiley, "smile");
  tree.write("d/sparse.bin", "");
  ASSERT_TRUE(tree.setAttributes("d/readonly.txt", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(tree.setAttributes("d/hidden.txt", FILE_ATTRIBUTE_HIDDEN));
  {
    HANDLE h = ::CreateFileW(tree.wide("d/sparse.bin").c_str(), GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = kFiveGiB;
    // EXPECT rather than ASSERT lets the test reach CloseHandle after a failure; with share mode
    // 0, a handle left open would bar other opens for reading or writing.
    EXPECT_TRUE(::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(h));
    ::CloseHandle(h);
  }

  Listing l = list("/d");
  ASSERT_EQ(l.rc, 0);
  EXPECT_EQ(sorted(l.names), sorted({".", "..", "sub", "file.txt", "readonly.txt", "hidden.txt",
                                     smiley, "sparse.bin"}));
  for (size_t i = 0; i < l.names.size(); ++i) {
    const std::string &name = l.names[i];
    if (name == "..") {
      EXPECT_FALSE(l.stats[i]) << "the layer describes the parent itself";
      continue;
    }
    ASSERT_TRUE(l.stats[i]) << name;
    fusehost::Stat st;
    ASSERT_EQ(fs->Getattr(name == "." ? "/d" : "/d/" + name, st, kNoHandle), 0) << name;
    expectSameStat(*l.stats[i], st, name);
    // Equal stats alone would also pass if both calls cut the size the same way.
    if (name == "sparse.bin") {
      EXPECT_EQ(st.st_size, kFiveGiB);
    }
  }
}

TEST_F(ListingTest, TenThousandEntriesArriveOnceEach) {
  tree.mkdir("big");
  std::set<std::string> want;
  // The names take about 600 KB in UTF-16, so a lister that fetches them by the buffer must carry
  // on across refills without dropping or repeating an entry.
  for (int i = 0; i < 10000; ++i) {
    std::string name = "entry-with-a-longish-name-" + std::to_string(i);
    tree.write("big/" + name, "");
    want.insert(name);
  }
  Listing l = list("/big");
  ASSERT_EQ(l.rc, 0);
  ASSERT_EQ(l.names.size(), want.size() + 2);
  std::set<std::string> got(l.names.begin() + 2, l.names.end());
  EXPECT_EQ(got, want); // equal sizes and equal sets: no name twice
}

TEST_F(ListingTest, RefusingFillerStopsAfterTheFirstName) {
  tree.mkdir("d");
  tree.write("d/a", "");
  tree.write("d/b", "");
  tree.write("d/c", "");
  // The filler refuses from the first call on, yet three names are expected: the answer to "." and
  // ".." does not stop the listing, the answer to the first real entry does. Which of a, b and c
  // comes third is left open.
  Listing l = list("/d", 0);
  EXPECT_EQ(l.rc, 0);
  ASSERT_EQ(l.names.size(), 3u);
  EXPECT_EQ(l.names[0], ".");
  EXPECT_EQ(l.names[1], "..");
}

TEST_F(ListingTest, FailuresOfferNoName) {
  tree.mkdir("d");
  tree.write("f.txt", "x");
  fusehost::FileHandle fh = kNoHandle;
  ASSERT_EQ(fs->Opendir("/d", fh), 0);
  // Removal must succeed after Opendir, so an opened directory may not block its own deletion. The
  // listing then has to notice the loss before it offers even ".".
  ASSERT_TRUE(::RemoveDirectoryW(tree.wide("d").c_str()));

  Listing removed = list("/d", SIZE_MAX, 0, fh);
  EXPECT_EQ(removed.rc, -2);
  EXPECT_TRUE(removed.names.empty());

  Listing missing = list("/missing/x");
  EXPECT_EQ(missing.rc, -2);
  EXPECT_TRUE(missing.names.empty());

  // A file is no directory; Windows refuses to list it.
  Listing file = list("/f.txt");
  EXPECT_LT(file.rc, 0);
  EXPECT_TRUE(file.names.empty());
}

// Deeper than the 248 characters that need the extended-length form on Windows; Wine has
// no such limit, so this shows that every operation takes the converted path.
TEST_F(ListingTest, LongPathsWorkInEveryOperation) {
  std::string deep;
  for (int i = 0; i < 5; ++i) {
    // Five names of 60 characters and four slashes make 304 characters below the root.
    deep += (i ? "/" : "") + std::string(60, static_cast<char>('a' + i));
    tree.mkdir(deep);
  }
  tree.write(deep + "/deep.txt", "1234567");
  const std::string fusePath = "/" + deep;

  fusehost::Stat st;
  ASSERT_EQ(fs->Getattr(fusePath + "/deep.txt", st, kNoHandle), 0);
  EXPECT_EQ(st.st_size, 7);
  EXPECT_EQ(fs->Access(fusePath + "/deep.txt", 0), 0);
  fusehost::Statvfs vfs;
  EXPECT_EQ(fs->Statfs(fusePath, vfs), 0);
  EXPECT_GT(vfs.f_blocks, 0u);
  fusehost::FileHandle fh = kNoHandle;
  EXPECT_EQ(fs->Opendir(fusePath, fh), 0);
  EXPECT_EQ(list(fusePath).names, (std::vector<std::string>{".", "..", "deep.txt"}));
}

} // namespace
} // namespace parlin::mirror
