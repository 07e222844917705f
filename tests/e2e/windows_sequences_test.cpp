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
namespace protocol = parlin::protocol;
using namespace std::chrono_literals;

constexpr uint32_t kUfReadOnly = 0x1000;
constexpr uint32_t kUfHidden = 0x8000;
constexpr uint32_t kUfSystem = 0x80;

class WindowsSequencesE2E : public pt::MountedTest {
protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartMounted()); }

  static uint64_t Flags(const protocol::StatRecord &stat) {
    return stat.flags.value_or(0xFFFFFFFFu);
  }

  // The stat Windows gets for an entry it opens.
  protocol::StatRecord Info(const std::string &path) {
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

// The layer keeps the old path for the open handle: fgetattr before each write and the flush
// still name it, and the data must reach the renamed file.
TEST_F(WindowsSequencesE2E, FileRenamedWhileOpenKeepsTakingWrites) {
  pt::WinHandleResult h = layer_.WinCreate("/before.txt");
  ASSERT_TRUE(h) << h.rc;
  EXPECT_EQ(layer_.WinWrite(h.handle, 0, "one"), 3);
  EXPECT_EQ(layer_.WinRename(h.handle, "/after.txt"), 0);
  EXPECT_EQ(layer_.WinWrite(h.handle, 3, "two"), 3);
  EXPECT_EQ(layer_.WinAppend(h.handle, "!"), 1);
  EXPECT_EQ(layer_.WinFlush(h.handle), 0);
  EXPECT_EQ(layer_.WinGetinfo(h.handle).stat.size, 7);
  EXPECT_EQ(layer_.WinClose(h.handle), 0);
  EXPECT_EQ(content("after.txt"), "onetwo!");
  EXPECT_FALSE(fs::exists(src_ / "before.txt"));
}

// Windows takes read-only, hidden and system only from st_flags.
TEST_F(WindowsSequencesE2E, AttributesShowAsFlagsAndTravelBack) {
  struct Case {
    const char *name;
    DWORD attributes;
    uint32_t flag;
  } cases[] = {{"hidden.txt", FILE_ATTRIBUTE_HIDDEN, kUfHidden},
               {"readonly.txt", FILE_ATTRIBUTE_READONLY, kUfReadOnly},
               {"system.txt", FILE_ATTRIBUTE_SYSTEM, kUfSystem}};
  for (const Case &c : cases) {
    pt::WriteFile(src_ / c.name, "x");
    ASSERT_TRUE(::SetFileAttributesW((src_ / c.name).wstring().c_str(), c.attributes));
  }
  pt::WriteFile(src_ / "plain.txt", "x");
  for (const Case &c : cases)
    EXPECT_EQ(Flags(Info(std::string("/") + c.name)) & (kUfHidden | kUfReadOnly | kUfSystem),
              c.flag)
        << c.name;
  EXPECT_EQ(Flags(Info("/plain.txt")) & (kUfHidden | kUfReadOnly | kUfSystem), 0u);

  // A listing tells the same.
  pt::WinHandleResult root = layer_.WinOpen("/");
  ASSERT_TRUE(root);
  pt::WinListing listing = layer_.WinList(root.handle);
  EXPECT_EQ(layer_.WinClose(root.handle), 0);
  ASSERT_EQ(listing.rc, 0);
  for (const Case &c : cases) {
    auto entry = std::find_if(listing.entries.begin(), listing.entries.end(),
                              [&](const pt::WinEntry &e) { return e.name == c.name; });
    ASSERT_NE(entry, listing.entries.end()) << c.name;
    EXPECT_EQ(Flags(entry->stat) & (kUfHidden | kUfReadOnly | kUfSystem), c.flag) << c.name;
  }

  pt::WinHandleResult h = layer_.WinOpen("/plain.txt");
  ASSERT_TRUE(h);
  EXPECT_EQ(layer_.WinSetinfo(h.handle, "attrs=0x8000"), 0);
  EXPECT_NE(attributes("plain.txt") & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(layer_.WinSetinfo(h.handle, "attrs=0x0"), 0);
  EXPECT_EQ(attributes("plain.txt") & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(layer_.WinClose(h.handle), 0);
}

// Only the mounting user, and programs can run: 0700, 0500 when read-only.
TEST_F(WindowsSequencesE2E, ModesAreTheOwnersOnly) {
  pt::WriteFile(src_ / "f.txt", "x");
  pt::WriteFile(src_ / "ro.txt", "x");
  ASSERT_TRUE(::SetFileAttributesW((src_ / "ro.txt").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
  fs::create_directory(src_ / "d");
  EXPECT_EQ(Info("/f.txt").mode, 0x81c0u);
  EXPECT_EQ(Info("/ro.txt").mode, 0x8140u);
  EXPECT_EQ(Info("/d").mode, 0x41c0u);
}

// st_ino is the file index Windows programs see: different files differ, and each file has
// the same one however it is asked.
TEST_F(WindowsSequencesE2E, DifferentFilesHaveDifferentInodes) {
  pt::WriteFile(src_ / "a.txt", "a");
  pt::WriteFile(src_ / "b.txt", "b");
  uint64_t a = Info("/a.txt").ino;
  uint64_t b = Info("/b.txt").ino;
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  auto byPath = layer_.Call("getattr /a.txt");
  ASSERT_TRUE(byPath);
  EXPECT_EQ(byPath->Stat(0).value_or(protocol::StatRecord{}).ino, a);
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
  ASSERT_TRUE(process.Start(pt::QuoteArgument(src.path().wstring()) + L" X:", layer.Environment()));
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

// Source changes go on while the mount starts and stops: no notification may reach the layer
// before its volume exists or after it is deleted (the real layer would crash). The stand-in
// records any such call as a fault.
TEST(WindowsLifecycleE2E, ChangesDuringStartAndStopNeverNotifyOutsideTheVolume) {
  pt::TempDir src;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (unsigned i = 0; !stop; ++i) {
      fs::path p = src / ("churn" + std::to_string(i / 2 % 8));
      std::error_code ec;
      if (i % 2 == 0)
        pt::WriteFile(p, "x");
      else
        fs::remove(p, ec);
    }
  });
  for (int round = 0; round < 3; ++round) {
    pt::StandinController layer;
    pt::ParlinProcess process(pt::Layer::kFull);
    ASSERT_TRUE(
        process.Start(pt::QuoteArgument(src.path().wstring()) + L" X:", layer.Environment()));
    ASSERT_TRUE(layer.Accept());
    ASSERT_TRUE(layer.WaitMain());
    ASSERT_TRUE(layer.Mount());
    auto reply = layer.Call("getattr /");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, "0");
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(layer.Interrupt());
    pt::ExitResult r = process.Wait();
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(layer.TakeFaults(), std::vector<std::string>()) << "round " << round;
  }
  stop = true;
  churn.join();
}

} // namespace
