// The change watcher end to end: changes made in the source tree reach the stand-in layer as
// notifications from the real parlin.exe.
#include "../unit/on_wine.h"
#include "mounted_test.h"
#include "parlin_process.h"
#include "standin_codec.h"
#include "standin_controller.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace pt = parlin::testing;
namespace sc = parlin::standin;
using namespace std::chrono_literals;

std::string NotifyLine(const std::string &path, uint32_t mask) {
  return "! notify " + sc::Encode(path) + " " + sc::Hex(mask);
}

class WatcherTest : public pt::MountedTest {
protected:
  void SetUp() override {
    pt::WriteFile(src_ / "keep.txt", "kept");
    ASSERT_NO_FATAL_FAILURE(StartMounted());
  }

  // The watcher starts on its own thread after mounting: touch until a change comes through.
  // Notifications wait for the first operation, which shows that the layer's volume exists.
  bool WaitWatching() {
    if (rc("getattr /") != "0")
      return false;
    for (int i = 0; i < 50; ++i) {
      std::string name = "probe" + std::to_string(i);
      pt::WriteFile(src_ / name);
      if (layer_.WaitEvent(NotifyLine("/" + name, 0x5), 100ms))
        return true;
    }
    return false;
  }

  bool Announced(const std::string &path, uint32_t mask) {
    return layer_.WaitEvent(NotifyLine(path, mask), 5s).has_value();
  }

  // A change made last, once announced, shows that every earlier record was walked, since
  // records are announced in order.
  void Settle(const std::string &name) {
    pt::WriteFile(src_ / name);
    ASSERT_TRUE(Announced("/" + name, 0x5));
  }

  bool AnyNotificationFor(const std::string &path) {
    auto all = layer_.notifications();
    return std::any_of(all.begin(), all.end(), [&](auto &n) { return n.path == path; });
  }
};

// Wine watches only the directories made after the watch started, so every test makes its
// own.
TEST_F(WatcherTest, CreatingDeletingAndWritingAreAnnounced) {
  ASSERT_TRUE(WaitWatching());
  fs::create_directory(src_ / "sub");
  EXPECT_TRUE(Announced("/sub", 0x5));
  pt::WriteFile(src_ / "sub" / "new.txt");
  EXPECT_TRUE(Announced("/sub/new.txt", 0x5));

  pt::WriteFile(src_ / "f.txt");
  ASSERT_TRUE(Announced("/f.txt", 0x5));
  pt::WriteFile(src_ / "f.txt", "more text");
  EXPECT_TRUE(Announced("/f.txt", 0x170));

  fs::create_directory(src_ / "old");
  ASSERT_TRUE(Announced("/old", 0x5));
  fs::remove(src_ / "old");
  EXPECT_TRUE(Announced("/old", 0xA));
  fs::remove(src_ / "f.txt");
  EXPECT_TRUE(Announced("/f.txt", 0xA));
}

TEST_F(WatcherTest, RenameGivesTheOldPathThenTheNewOne) {
  ASSERT_TRUE(WaitWatching());
  pt::WriteFile(src_ / "a.txt");
  ASSERT_TRUE(Announced("/a.txt", 0x5));
  fs::rename(src_ / "a.txt", src_ / "b.txt");
  ASSERT_TRUE(Announced("/b.txt", 0x5));
  auto all = layer_.notifications();
  auto at = [&](const std::string &path, uint32_t mask) {
    return std::find_if(all.begin(), all.end(),
                        [&](auto &n) { return n.path == path && n.mask == mask; });
  };
  ASSERT_NE(at("/a.txt", 0xA), all.end());
  EXPECT_LT(at("/a.txt", 0xA), at("/b.txt", 0x5));
}

TEST_F(WatcherTest, ReadingIsNotAnnounced) {
  ASSERT_TRUE(WaitWatching());
  pt::WriteFile(src_ / "r.txt", "content");
  ASSERT_TRUE(Announced("/r.txt", 0x5));
  Settle("before");
  size_t before = layer_.notifications().size();
  std::string text;
  for (const char *name : {"keep.txt", "r.txt"}) {
    std::ifstream in(src_ / name, std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(text, "keptcontent");
  Settle("after");
  auto all = layer_.notifications();
  for (size_t i = before; i < all.size(); ++i)
    if (all[i].path != "/before" && all[i].path != "/after")
      ADD_FAILURE() << "unexpected " << all[i].path << " " << sc::Hex(all[i].mask);
}

TEST_F(WatcherTest, ChangesMadeThroughTheMountAreAnnouncedToo) {
  ASSERT_TRUE(WaitWatching());
  auto reply = layer_.Call("mkdir " + sc::Encode("/made") + " 493");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->rc, "0");
  EXPECT_TRUE(Announced("/made", 0x5));
}

// Runs a Linux program on one path from inside Wine; false when it cannot or does not finish.
bool RunLinux(const std::wstring &program, const std::wstring &arg) {
  using GetUnixName = char *(CDECL *)(const wchar_t *);
  auto toUnix = reinterpret_cast<GetUnixName>(reinterpret_cast<void *>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!toUnix)
    return false;
  char *unixArg = toUnix(arg.c_str());
  if (!unixArg)
    return false;
  // start passes the rest of the line on as it stands, quotes included: no room for spaces.
  std::wstring path = pt::Wide(unixArg);
  ::HeapFree(::GetProcessHeap(), 0, unixArg);
  if (path.find(L' ') != std::wstring::npos)
    return false;
  std::wstring line = L"cmd.exe /c start /wait /unix " + program + L" " + path;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
    return false;
  pt::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (::WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 1);
    return false;
  }
  return true;
}

// Wine starts a Linux program without a process to wait for, so its effect is awaited instead.
bool Eventually(const std::function<bool()> &done) {
  for (int i = 0; i < 200; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(WatcherTest, ChangesMadeByALinuxProcessAreAnnounced) {
  if (!pt::onWine())
    GTEST_SKIP() << "needs Wine";
  ASSERT_TRUE(WaitWatching());
  const fs::path file = src_ / "linux.txt";
  ASSERT_TRUE(RunLinux(L"/usr/bin/touch", file.wstring()));
  ASSERT_TRUE(Eventually([&] { return fs::exists(file); }));
  EXPECT_TRUE(Announced("/linux.txt", 0x5));
  ASSERT_TRUE(RunLinux(L"/bin/rm", file.wstring()));
  ASSERT_TRUE(Eventually([&] { return !fs::exists(file); }));
  EXPECT_TRUE(Announced("/linux.txt", 0xA));
}

TEST_F(WatcherTest, NothingIsSentAfterUnmounting) {
  ASSERT_TRUE(WaitWatching());
  ASSERT_TRUE(layer_.Send("unmount"));
  ASSERT_TRUE(layer_.WaitEvent("! destroy"));
  // The layer keeps running until told to return: any notification would reach it.
  pt::WriteFile(src_ / "late.txt");
  fs::create_directory(src_ / "latedir");
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(AnyNotificationFor("/late.txt"));
  EXPECT_FALSE(AnyNotificationFor("/latedir"));
  EXPECT_TRUE(layer_.errors().empty());
  ASSERT_TRUE(layer_.Send("return"));
  mounted_ = false;
}

// How long a change takes from the source tree to the layer; shown, not judged.
TEST_F(WatcherTest, Latency) {
  ASSERT_TRUE(WaitWatching());
  std::vector<double> ms;
  for (int i = 0; i < 7; ++i) {
    std::string name = "t" + std::to_string(i);
    auto start = std::chrono::steady_clock::now();
    pt::WriteFile(src_ / name);
    ASSERT_TRUE(Announced("/" + name, 0x5));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::cout << "change to layer: median " << ms[ms.size() / 2] << " ms, range " << ms.front() << "-"
            << ms.back() << " ms\n";
  RecordProperty("median_ms", std::to_string(ms[ms.size() / 2]));
}

// Held without sharing, the source cannot be opened for watching when parlin mounts; the
// mount must serve operations all the same, and the watcher must not come back later.
class UnwatchableSourceTest : public WatcherTest {
protected:
  void SetUp() override {
    pt::WriteFile(src_ / "keep.txt", "kept");
    std::wstring dir = src_.path().wstring();
    pt::UniqueHandle hold(::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(hold.valid());
    // The hold must really keep the watcher's kind of open out.
    pt::UniqueHandle probe(::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, 7, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_FALSE(probe.valid());
    ASSERT_NO_FATAL_FAILURE(StartMounted());
    // The watcher opens the source within moments of mounting; give it ample time.
    std::this_thread::sleep_for(1s);
  }
};

TEST_F(UnwatchableSourceTest, MountServesOperationsWithoutNotifications) {
  auto stat = layer_.Call("getattr " + sc::Encode("/keep.txt"));
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->rc, "0");
  auto made = layer_.Call("mkdir " + sc::Encode("/made") + " 493");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->rc, "0");
  EXPECT_TRUE(fs::is_directory(src_ / "made"));
  pt::WriteFile(src_ / "direct.txt");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(layer_.notifications().empty());
}

} // namespace
