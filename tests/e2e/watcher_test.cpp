// The change watcher end to end: changes made in the source tree reach the stand-in layer as
// notifications from the real parlin.exe.
#include "../unit/on_wine.h"
#include "mounted_test.h"
#include "parlin_process.h"
#include "protocol/codec.h"
#include "standin_controller.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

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
namespace protocol = parlin::protocol;
using namespace std::chrono_literals;

std::string NotifyLine(const std::string &path, uint32_t mask) {
  return "! notify " + protocol::Encode(path) + " " + protocol::Hex(mask);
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
      if (layer_.WaitEvent(NotifyLine("/" + name, 0x4), 100ms))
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
    ASSERT_TRUE(Announced("/" + name, 0x4));
  }

  size_t Count(const std::string &path, uint32_t mask) {
    auto all = layer_.notifications();
    return std::count_if(all.begin(), all.end(),
                         [&](auto &n) { return n.path == path && n.mask == mask; });
  }

  bool AnyNotificationFor(const std::string &path) {
    auto all = layer_.notifications();
    return std::any_of(all.begin(), all.end(), [&](auto &n) { return n.path == path; });
  }
};

// Wine watches only the directories made after the watch started, so every test makes its
// own. Wine offers only plain records, which cannot tell a removed directory from a file.
TEST_F(WatcherTest, CreatingDeletingAndWritingAreAnnouncedByKind) {
  ASSERT_TRUE(WaitWatching());
  fs::create_directory(src_ / "sub");
  EXPECT_TRUE(Announced("/sub", 0x1));
  pt::WriteFile(src_ / "sub" / "new.txt");
  EXPECT_TRUE(Announced("/sub/new.txt", 0x4));

  pt::WriteFile(src_ / "f.txt");
  ASSERT_TRUE(Announced("/f.txt", 0x4));
  pt::WriteFile(src_ / "f.txt", "more text");
  EXPECT_TRUE(Announced("/f.txt", 0x1F0));
  Settle("written");
  size_t modified = Count("/f.txt", 0x1F0);
  ASSERT_TRUE(::SetFileAttributesW((src_ / "f.txt").wstring().c_str(), FILE_ATTRIBUTE_HIDDEN));
  Settle("attributes-set");
  EXPECT_GT(Count("/f.txt", 0x1F0), modified) << "an attribute change";

  fs::create_directory(src_ / "old");
  ASSERT_TRUE(Announced("/old", 0x1));
  fs::remove(src_ / "old");
  EXPECT_TRUE(Announced("/old", pt::onWine() ? 0x8 : 0x2));
  fs::remove(src_ / "f.txt");
  EXPECT_TRUE(Announced("/f.txt", 0x8));
}

TEST_F(WatcherTest, RenameGivesTheOldPathThenTheNewOneByKind) {
  ASSERT_TRUE(WaitWatching());
  pt::WriteFile(src_ / "a.txt");
  ASSERT_TRUE(Announced("/a.txt", 0x4));
  fs::create_directory(src_ / "d");
  ASSERT_TRUE(Announced("/d", 0x1));
  fs::rename(src_ / "a.txt", src_ / "b.txt");
  ASSERT_TRUE(Announced("/b.txt", 0x4));
  fs::rename(src_ / "d", src_ / "e");
  ASSERT_TRUE(Announced("/e", 0x1));
  auto all = layer_.notifications();
  auto at = [&](const std::string &path, uint32_t mask) {
    return std::find_if(all.begin(), all.end(),
                        [&](auto &n) { return n.path == path && n.mask == mask; });
  };
  ASSERT_NE(at("/a.txt", 0x8), all.end());
  EXPECT_LT(at("/a.txt", 0x8), at("/b.txt", 0x4));
  ASSERT_NE(at("/d", 0x2), all.end());
  EXPECT_LT(at("/d", 0x2), at("/e", 0x1));
}

// Holds every thread of a process still, so that changes pile up unseen until it goes on.
class Frozen {
public:
  explicit Frozen(DWORD pid) {
    pt::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry)) {
      if (entry.th32OwnerProcessID != pid)
        continue;
      pt::UniqueHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
      if (thread && ::SuspendThread(thread.get()) != static_cast<DWORD>(-1))
        threads_.push_back(std::move(thread));
    }
  }
  ~Frozen() {
    for (auto &thread : threads_)
      ::ResumeThread(thread.get());
  }
  Frozen(const Frozen &) = delete;
  Frozen &operator=(const Frozen &) = delete;
  bool holds() const { return !threads_.empty(); }

private:
  std::vector<pt::UniqueHandle> threads_;
};

// More changes than one batch can hold, while the watcher cannot take them: Windows drops them
// and says so, and the root is announced so that the layer forgets what it holds.
TEST_F(WatcherTest, AnOverflowAnnouncesTheRoot) {
  ASSERT_TRUE(WaitWatching());
  {
    Frozen parlin(process_.id());
    ASSERT_TRUE(parlin.holds());
    const std::string longName(200, 'n');
    for (int i = 0; i < 300; ++i)
      pt::WriteFile(src_ / (longName + std::to_string(i)));
  }
  EXPECT_TRUE(Announced("/", 0x1F0));
  // Watching goes on.
  Settle("after-overflow");
}

TEST_F(WatcherTest, ReadingIsNotAnnounced) {
  ASSERT_TRUE(WaitWatching());
  pt::WriteFile(src_ / "r.txt", "content");
  ASSERT_TRUE(Announced("/r.txt", 0x4));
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
      ADD_FAILURE() << "unexpected " << all[i].path << " " << protocol::Hex(all[i].mask);
}

TEST_F(WatcherTest, ChangesMadeThroughTheMountAreAnnouncedToo) {
  ASSERT_TRUE(WaitWatching());
  auto reply = layer_.Call("mkdir " + protocol::Encode("/made") + " 493");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->rc, "0");
  EXPECT_TRUE(Announced("/made", 0x1));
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
  EXPECT_TRUE(Announced("/linux.txt", 0x4));
  ASSERT_TRUE(RunLinux(L"/bin/rm", file.wstring()));
  ASSERT_TRUE(Eventually([&] { return !fs::exists(file); }));
  EXPECT_TRUE(Announced("/linux.txt", 0x8));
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
    ASSERT_TRUE(Announced("/" + name, 0x4));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::cout << "change to layer: median " << ms[ms.size() / 2] << " ms, range " << ms.front() << "-"
            << ms.back() << " ms\n";
  RecordProperty("median_ms", std::to_string(ms[ms.size() / 2]));
}

// Held without sharing, the source cannot be opened for watching when parlin mounts; the
// mount must serve operations all the same, parlin says so once, and once the hold is gone it
// watches the source: the root is announced, then each change.
class UnwatchableSourceTest : public WatcherTest {
protected:
  void SetUp() override {
    pt::WriteFile(src_ / "keep.txt", "kept");
    std::wstring dir = src_.path().wstring();
    hold_.reset(::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(hold_.valid());
    // The hold must really keep the watcher's kind of open out.
    pt::UniqueHandle probe(::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, 7, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_FALSE(probe.valid());
    expectedErr_ = "停止监视源目录的变化: " + pt::Utf8(dir) + ": " + SharingViolation() +
                   " (源目录恢复后自动继续)\n";
    ASSERT_NO_FATAL_FAILURE(StartMounted());
    // The watcher opens the source within moments of mounting; give it ample time.
    std::this_thread::sleep_for(1s);
  }

  // Windows' text for the hold's refusal, as parlin quotes it.
  static std::string SharingViolation() {
    wchar_t *text = nullptr;
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, ERROR_SHARING_VIOLATION, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string message = n ? pt::Utf8({text, n}) : "";
    ::LocalFree(text);
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
      message.pop_back();
    return message;
  }

  pt::UniqueHandle hold_;
};

TEST_F(UnwatchableSourceTest, MountServesAndWatchesOnceTheSourceCanBeWatched) {
  auto stat = layer_.Call("getattr " + protocol::Encode("/keep.txt"));
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->rc, "0");
  auto made = layer_.Call("mkdir " + protocol::Encode("/made") + " 493");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->rc, "0");
  EXPECT_TRUE(fs::is_directory(src_ / "made"));
  pt::WriteFile(src_ / "direct.txt");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(layer_.notifications().empty());

  hold_.reset();
  EXPECT_TRUE(Announced("/", 0x1F0));
  EXPECT_TRUE(WaitWatching());
}

} // namespace
