// parlin.exe driven the way Windows programs drive it: every request goes through the calls
// the real layer makes for it (open flags in its numbering, fgetattr before each write, flush
// and release on each close, the path a handle was opened with), as the stand-in sends them.
#include "mounted_test.h"
#include "parlin_process.h"
#include "standin_controller.h"
#include "test_env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace pt = parlin::testing;
using namespace std::chrono_literals;

constexpr uint32_t kUfReadOnly = 0x1000;
constexpr uint32_t kUfHidden = 0x8000;
constexpr uint32_t kUfSystem = 0x80;

class WindowsSequencesE2E : public pt::MountedTest {
protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartMounted()); }

  uint32_t Number(const std::map<std::string, std::string> &stat, const char *key) {
    auto it = stat.find(key);
    return it == stat.end() ? 0xFFFFFFFFu
                            : static_cast<uint32_t>(std::stoul(it->second, nullptr, 0));
  }

  // The stat Windows gets for an entry it opens.
  std::map<std::string, std::string> Info(const std::string &path) {
    pt::WinHandleResult h = layer_.WinOpen(path, "access=0");
    EXPECT_TRUE(h) << path << " " << h.rc;
    pt::WinInfo info = layer_.WinGetinfo(h.handle);
    EXPECT_EQ(info.rc, 0) << path;
    EXPECT_EQ(layer_.WinClose(h.handle), 0);
    return info.stat;
  }
};

// A new file as Windows creates it (create with 0x502) is no append-only handle: its writes
// land where they are aimed.
TEST_F(WindowsSequencesE2E, NewFileTakesWritesAtTheirOffsets) {
  pt::WinHandleResult h = layer_.WinCreate("/new.bin");
  ASSERT_TRUE(h) << h.rc;
  EXPECT_EQ(layer_.WinWrite(h.handle, 10, "world"), 5);
  EXPECT_EQ(layer_.WinWrite(h.handle, 0, "hello"), 5);
  EXPECT_EQ(layer_.WinRead(h.handle, 64, 0).data, std::string("hello\0\0\0\0\0world", 15));
  EXPECT_EQ(layer_.WinClose(h.handle), 0);
  EXPECT_EQ(content("new.bin"), std::string("hello\0\0\0\0\0world", 15));
}

TEST_F(WindowsSequencesE2E, CreateNewOverAnExistingFileIsACollision) {
  pt::WriteFile(src_ / "old.txt", "old bytes");
  EXPECT_EQ(layer_.WinCreate("/old.txt").rc, -17);
  EXPECT_EQ(content("old.txt"), "old bytes");
}

TEST_F(WindowsSequencesE2E, OverwriteEmptiesTheFile) {
  pt::WriteFile(src_ / "f.txt", "0123456789");
  pt::WinHandleResult h = layer_.WinOverwrite("/f.txt");
  ASSERT_TRUE(h) << h.rc;
  EXPECT_EQ(content("f.txt"), "");
  EXPECT_EQ(layer_.WinWrite(h.handle, 0, "new"), 3);
  EXPECT_EQ(layer_.WinClose(h.handle), 0);
  EXPECT_EQ(content("f.txt"), "new");
}

// Deleting as Windows does: the name goes at the last close, through parlin's own open handle.
TEST_F(WindowsSequencesE2E, DeletionAtTheLastClose) {
  pt::WriteFile(src_ / "f.txt", "x");
  pt::WinHandleResult reader = layer_.WinOpen("/f.txt", "access=0");
  pt::WinHandleResult deleter = layer_.WinOpen("/f.txt", "delete=1");
  ASSERT_TRUE(reader && deleter);
  EXPECT_EQ(layer_.WinClose(deleter.handle), 0);
  EXPECT_TRUE(fs::exists(src_ / "f.txt"));
  EXPECT_EQ(layer_.WinRead(reader.handle, 8, 0).data, "x");
  EXPECT_EQ(layer_.WinClose(reader.handle), 0);
  EXPECT_FALSE(fs::exists(src_ / "f.txt"));

  pt::WinHandleResult made = layer_.WinMkdir("/d");
  ASSERT_TRUE(made);
  EXPECT_EQ(layer_.WinClose(made.handle), 0);
  pt::WriteFile(src_ / "d" / "inner.txt", "x");
  pt::WinHandleResult dir = layer_.WinOpen("/d");
  ASSERT_TRUE(dir);
  EXPECT_EQ(layer_.WinDelete(dir.handle), -41);
  fs::remove(src_ / "d" / "inner.txt");
  EXPECT_EQ(layer_.WinDelete(dir.handle), 0);
  EXPECT_EQ(layer_.WinClose(dir.handle), 0);
  EXPECT_FALSE(fs::exists(src_ / "d"));
}

TEST(WindowsLifecycleE2E, CtrlCStopsTheMount) {
  pt::TempDir src;
  pt::StandinController layer;
  pt::ParlinProcess process(pt::Layer::kFull);
  ASSERT_TRUE(process.Start(pt::QuoteArgument(src.path().wstring()) + L" X:", layer.port()));
  ASSERT_TRUE(layer.Accept());
  ASSERT_TRUE(layer.WaitMain());
  ASSERT_TRUE(layer.Mount());
  EXPECT_EQ(layer.Call("getattr /")->rc, "0");
  EXPECT_TRUE(layer.Interrupt());
  pt::ExitResult r = process.Wait();
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(layer.errors().empty());
}

} // namespace
