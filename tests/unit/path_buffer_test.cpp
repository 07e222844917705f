#include "base/path_buffer.h"
#include "base/text.h"
#include "mirror/mirror.h"
#include "temp_tree.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace parlin::mirror {
namespace {

using fusehost::FileHandle;
using fusehost::kNoHandle;
using parlin::testing::TempTree;

constexpr int kReadWrite = 2;
constexpr uint32_t kMayRead = 4;
constexpr size_t kDirUnits = 150;

TEST(PathBuffer, GrowsOntoTheHeapOnlyPastItsLength) {
  base::PathBuffer<wchar_t, 4> b;
  b.append(L"abc");
  b.push_back(L'd');
  EXPECT_FALSE(b.onHeap());
  EXPECT_EQ(std::wstring(b.c_str()), L"abcd");
  b.push_back(L'e');
  EXPECT_TRUE(b.onHeap());
  EXPECT_EQ(std::wstring(b.c_str()), L"abcde");
  b.resize(b.rfind(L'c'));
  EXPECT_EQ(std::wstring(b.c_str()), L"ab");
  b.append(std::wstring(100, L'x'));
  EXPECT_EQ(b.view(), L"ab" + std::wstring(100, L'x'));
}

// A FUSE path under `dirs` whose Windows form, below a root of `rootUnits`, has `units`:
// directories of kDirUnits (a non-BMP name's two units and a CJK one included), then a file name
// with a character Windows forbids, so that the UTF-8 and UTF-16 lengths all differ.
struct EdgePath {
  std::string dirs;
  std::string leaf;
  std::string full() const { return dirs + leaf; }
};

EdgePath edgePath(size_t rootUnits, size_t units) {
  EdgePath p;
  size_t left = units - rootUnits;
  // A Linux name holds 255 bytes: the file name stays well below.
  for (bool first = true; left > 200; first = false) {
    p.dirs += first ? "/\xF0\x9F\x98\x80中" + std::string(kDirUnits - 3, 'd')
                    : "/" + std::string(kDirUnits, 'd');
    left -= kDirUnits + 1;
  }
  p.leaf = "/f:" + std::string(left - 3, 'n');
  return p;
}

// The same length, another name.
std::string sibling(std::string path) {
  path.back() = 'm';
  return path;
}

// Each case: the length against kPathStackUnits, the root as the user gives it or extended.
// Every operation is carried out on a real file there, and each path equals converting
// realPath, which builds on the heap.
TEST(PathBuffer, PathsAroundTheStackLengthWorkOnRealFiles) {
  TempTree tree;
  struct Case {
    int delta;
    bool extended;
  } cases[] = {{-1, false}, {0, false}, {1, false}, {-1, true}, {0, true}, {1, true}};
  for (const Case &c : cases) {
    const std::string root = (c.extended ? "\\\\?\\" : "") + tree.root();
    SCOPED_TRACE(root + ", length " + std::to_string(base::kPathStackUnits + c.delta));
    Mirror fs(root);
    base::WidePath rootForm;
    ASSERT_EQ(fs.winPath("/", rootForm).code(), 0u);
    const EdgePath edge = edgePath(rootForm.size(), base::kPathStackUnits + c.delta);
    const std::string file = edge.full(), moved = sibling(file);

    for (const std::string &path : {file, moved}) {
      base::WidePath built;
      ASSERT_EQ(fs.winPath(path, built).code(), 0u);
      std::wstring viaRealPath;
      ASSERT_EQ(base::toWinPath(fs.realPath(path), viaRealPath).code(), 0u);
      EXPECT_EQ(built.view(), viaRealPath);
      EXPECT_EQ(built.size(), base::kPathStackUnits + c.delta);
      EXPECT_EQ(built.onHeap(), c.delta > 0);
    }

    for (size_t at = edge.dirs.find('/', 1); at != std::string::npos;
         at = edge.dirs.find('/', at + 1))
      ASSERT_EQ(fs.Mkdir(edge.dirs.substr(0, at), 0777), 0);
    ASSERT_EQ(fs.Mkdir(edge.dirs, 0777), 0);
    FileHandle fh = kNoHandle;
    ASSERT_EQ(fs.Create(file, 0, 0644, fh), 0);
    const std::string data = "at the edge";
    EXPECT_EQ(fs.Write(file, data, 0, fh), static_cast<int>(data.size()));
    EXPECT_EQ(fs.Release(file, fh), 0);

    fusehost::Stat st{};
    EXPECT_EQ(fs.Getattr(file, st, kNoHandle), 0);
    EXPECT_EQ(st.st_size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(fs.Access(file, kMayRead), 0);
    EXPECT_EQ(fs.Rename(file, moved), 0);
    EXPECT_EQ(fs.Getattr(file, st, kNoHandle), -fusehost::kENOENT);
    ASSERT_EQ(fs.Open(moved, kReadWrite, fh), 0);
    std::string back(data.size(), '\0');
    EXPECT_EQ(fs.Read(moved, back, 0, fh), static_cast<int>(data.size()));
    EXPECT_EQ(back, data);
    EXPECT_EQ(fs.Release(moved, fh), 0);
    EXPECT_EQ(fs.Truncate(moved, 2, kNoHandle), 0);
    EXPECT_EQ(fs.Getattr(moved, st, kNoHandle), 0);
    EXPECT_EQ(st.st_size, 2);
    EXPECT_EQ(fs.Unlink(moved), 0);

    // A directory at the same length.
    EXPECT_EQ(fs.Mkdir(file, 0777), 0);
    EXPECT_EQ(fs.Opendir(file, fh), 0);
    EXPECT_EQ(fs.Rmdir(file), 0);
    for (std::string dir = edge.dirs; dir.size() > 1; dir.resize(dir.rfind('/')))
      ASSERT_EQ(fs.Rmdir(dir), 0) << dir;
  }
}

} // namespace
} // namespace parlin::mirror
