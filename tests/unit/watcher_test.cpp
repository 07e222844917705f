#include "mirror/parlin.h"
#include "temp_tree.h"
#include "watcher/change_batch.h"
#include "watcher/watcher.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace parlin::fs {
namespace {

using Calls = std::vector<std::pair<std::string, uint32_t>>;

struct Record {
  uint32_t action;
  std::u16string name;
};

// Lays the records out as the change call does: 4-byte aligned, the last with offset 0.
std::vector<std::byte> batchOf(const std::vector<Record> &records) {
  std::vector<std::byte> out;
  for (size_t i = 0; i < records.size(); ++i) {
    uint32_t nameBytes = static_cast<uint32_t>(records[i].name.size() * 2);
    uint32_t size = (12 + nameBytes + 3) & ~3u;
    uint32_t next = i + 1 < records.size() ? size : 0;
    uint32_t head[3] = {next, records[i].action, nameBytes};
    size_t at = out.size();
    out.resize(at + size);
    std::memcpy(out.data() + at, head, sizeof head);
    std::memcpy(out.data() + at + 12, records[i].name.data(), nameBytes);
  }
  return out;
}

void setDword(std::vector<std::byte> &batch, size_t at, uint32_t v) {
  std::memcpy(batch.data() + at, &v, sizeof v);
}

Calls walk(std::span<const std::byte> batch) {
  Calls calls;
  walkChangeBatch(batch, [&](const std::string &p, uint32_t m) { calls.emplace_back(p, m); });
  return calls;
}

TEST(ChangeBatch, RecordsInOrderWithFusePaths) {
  auto batch = batchOf({{1, u"sub\\new.txt"}, {4, u"a.txt"}, {5, u"d\\b.txt"}, {3, u"d\\b.txt"}});
  EXPECT_EQ(
      walk(batch),
      (Calls{{"/sub/new.txt", 0x5}, {"/a.txt", 0xA}, {"/d/b.txt", 0x5}, {"/d/b.txt", 0x170}}));
}

TEST(ChangeBatch, MaskForEveryAction) {
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 0x5},   {2, 0xA},   {3, 0x170},
                                                 {4, 0xA},   {5, 0x5},   {0, 0x10C},
                                                 {6, 0x10C}, {9, 0x10C}, {0xFFFFFFFF, 0x10C}};
  for (auto [action, mask] : cases)
    EXPECT_EQ(walk(batchOf({{action, u"x"}})), (Calls{{"/x", mask}})) << "action " << action;
}

TEST(ChangeBatch, NamesKeepEveryUnit) {
  struct Case {
    std::u16string name;
    std::string path;
  } cases[] = {
      {u"\U0001F600.txt", "/\xF0\x9F\x98\x80.txt"},
      {u"caf\u00e9\\\u4e2d", "/caf\xC3\xA9/\xE4\xB8\xAD"},
      {std::u16string{char16_t(0xD800), u'a'}, "/\xED\xA0\x80"
                                               "a"},
      {std::u16string{u'a', char16_t(0xDC00)}, "/a\xED\xB0\x80"},
      {std::u16string(u"ab\0cd", 5), "/ab"},
      {u"PROGRA~1\\x", "/PROGRA~1/x"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(walk(batchOf({{1, c.name}})), (Calls{{c.path, 0x5}})) << c.path;
}

TEST(ChangeBatch, EmptyNameGivesNoCall) {
  auto batch = batchOf({{1, u"a"}, {3, u""}, {2, u"b"}});
  EXPECT_EQ(walk(batch), (Calls{{"/a", 0x5}, {"/b", 0xA}}));
}

// Places a batch so that it ends exactly where readable memory ends: any read past the
// reported byte count faults instead of passing unnoticed.
class GuardedBatch {
public:
  GuardedBatch() {
    base_ = static_cast<std::byte *>(
        ::VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    ::VirtualProtect(base_ + kPage, kPage, PAGE_NOACCESS, &old);
  }
  ~GuardedBatch() { ::VirtualFree(base_, 0, MEM_RELEASE); }
  GuardedBatch(const GuardedBatch &) = delete;
  GuardedBatch &operator=(const GuardedBatch &) = delete;

  // The first `count` bytes of `bytes`, ending at the guard page.
  std::span<const std::byte> place(const std::vector<std::byte> &bytes, size_t count) {
    std::byte *at = base_ + kPage - count;
    std::memcpy(at, bytes.data(), count);
    return {at, count};
  }

private:
  static constexpr size_t kPage = 4096;
  std::byte *base_ = nullptr;
};

TEST(ChangeBatch, NeverReadsPastTheByteCount) {
  auto two = batchOf({{1, u"first"}, {2, u"second"}});
  size_t firstSize = 12 + 12; // "first" is 10 bytes, padded to 12
  const Calls first = {{"/first", 0x5}};
  struct Case {
    const char *what;
    std::vector<std::byte> bytes;
    size_t count;
    Calls calls;
  } cases[] = {
      {"byte count 0", two, 0, {}},
      {"whole batch", two, two.size(), {{"/first", 0x5}, {"/second", 0xA}}},
      {"second name cut short", two, two.size() - 4, first},
      {"second header cut short", two, firstSize + 6, first},
      {"next offset exactly at the end", two, firstSize, first},
      {"first name cut short", two, 20, {}},
      {"header only", two, 12, {}},
      {"less than a header", two, 11, {}},
  };
  auto pastEnd = batchOf({{1, u"a"}, {1, u"b"}});
  setDword(pastEnd, 0, 0x10000);
  auto hugeName = batchOf({{1, u"a"}});
  setDword(hugeName, 8, 0xFFFFFFFE);
  auto unaligned = batchOf({{1, u"a"}, {1, u"b"}});
  setDword(unaligned, 0, 13);

  GuardedBatch guard;
  for (Case &c : cases)
    EXPECT_EQ(walk(guard.place(c.bytes, c.count)), c.calls) << c.what;
  EXPECT_EQ(walk(guard.place(pastEnd, pastEnd.size())), (Calls{{"/a", 0x5}}));
  EXPECT_EQ(walk(guard.place(hugeName, hugeName.size())), Calls{});
  // An offset that lands inside a record is walked as found, without reading out of bounds.
  walk(guard.place(unaligned, unaligned.size()));
}

// Collects what a watcher hands over, from whichever thread.
class Sink {
public:
  ChangeSink sink() {
    return [state = state_](const std::string &p, uint32_t m) {
      std::unique_lock lock(state->mutex);
      state->calls.emplace_back(p, m);
      state->changed.notify_all();
      if (p == state->holdAt)
        state->changed.wait_for(lock, std::chrono::seconds(5),
                                [&] { return state->holdAt.empty(); });
    };
  }
  // Keeps the watcher inside the sink from the call for `path` until release().
  void holdAt(const std::string &path) {
    std::lock_guard lock(state_->mutex);
    state_->holdAt = path;
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->holdAt.clear();
    state_->changed.notify_all();
  }
  bool waitFor(const std::string &path, uint32_t mask,
               std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, within, [&] {
      for (auto &c : state_->calls)
        if (c.first == path && c.second == mask)
          return true;
      return false;
    });
  }
  Calls calls() {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }

private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Calls calls;
    std::string holdAt;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs watchTree on a thread of its own; the thread may outlive the test if it never ends.
class WatchThread {
public:
  WatchThread(std::string root, ChangeSink sink) : job_(new Job{std::move(root), std::move(sink)}) {
    thread_ = ::CreateThread(nullptr, 0, &WatchThread::run, job_, 0, nullptr);
  }
  ~WatchThread() {
    if (ended(std::chrono::seconds(0)))
      delete job_;
    ::CloseHandle(thread_);
  }
  WatchThread(const WatchThread &) = delete;
  WatchThread &operator=(const WatchThread &) = delete;

  bool ended(std::chrono::milliseconds within) {
    return ::WaitForSingleObject(thread_, static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
  }
  HANDLE thread() const { return thread_; }

private:
  struct Job {
    std::string root;
    ChangeSink sink;
  };
  static DWORD WINAPI run(void *p) {
    auto *job = static_cast<Job *>(p);
    watchTree(job->root, job->sink);
    return 0;
  }
  Job *job_;
  HANDLE thread_;
};

TEST(WatchTree, EndsAtOnceWhenTheSourceCannotBeWatched) {
  testing::TempTree tree;
  tree.write("file.txt", "x");
  std::string withNul = tree.root();
  withNul.append({'\0', 'x'});
  const std::string roots[] = {tree.path("missing"), tree.path("file.txt"), withNul, ""};
  for (const std::string &root : roots) {
    Sink sink;
    WatchThread watcher(root, sink.sink());
    EXPECT_TRUE(watcher.ended(std::chrono::seconds(5))) << root;
    EXPECT_EQ(sink.calls(), Calls{}) << root;
  }
}

class LiveWatch : public ::testing::Test {
protected:
  void SetUp() override {
    watcher_ = std::make_unique<WatchThread>(tree_.root(), sink_.sink());
    // The watch starts asynchronously: touch until the first record shows it is live.
    bool live = false;
    for (int i = 0; i < 50 && !live; ++i) {
      tree_.write("probe" + std::to_string(i), "");
      live = sink_.waitFor("/probe" + std::to_string(i), 0x5, std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(live);
  }
  void TearDown() override { EXPECT_TRUE(stop()); }

  // Cancelling the pending call makes it fail, which must end the watcher. Retried because
  // the watcher may be between two calls at the moment of cancelling.
  bool stop() {
    sink_.release();
    for (int i = 0; i < 50; ++i) {
      ::CancelSynchronousIo(watcher_->thread());
      if (watcher_->ended(std::chrono::milliseconds(100)))
        return true;
    }
    return false;
  }

  testing::TempTree tree_;
  Sink sink_;
  std::unique_ptr<WatchThread> watcher_;
};

TEST_F(LiveWatch, AnnouncesChangesInTheTree) {
  tree_.mkdir("sub");
  tree_.write("sub/new.txt", "hello");
  EXPECT_TRUE(sink_.waitFor("/sub", 0x5));
  EXPECT_TRUE(sink_.waitFor("/sub/new.txt", 0x5));
  EXPECT_TRUE(sink_.waitFor("/sub/new.txt", 0x170));
}

TEST_F(LiveWatch, GoesOnAfterAnOverflow) {
  sink_.holdAt("/hold");
  tree_.write("hold", "");
  ASSERT_TRUE(sink_.waitFor("/hold", 0x5));
  // Far more than one 16384-byte batch holds, while the watcher has no call pending.
  const std::string longName(100, 'n');
  for (int i = 0; i < 300; ++i)
    tree_.write(longName + std::to_string(i), "");
  sink_.release();
  // A change made before the watcher has taken the overflow is dropped with the rest, so
  // touch until one comes through: a watcher that gave up would announce none.
  bool announced = false;
  for (int i = 0; i < 50 && !announced; ++i) {
    tree_.write("after" + std::to_string(i), "");
    announced = sink_.waitFor("/after" + std::to_string(i), 0x5, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(announced);
}

// The mirror's watcher, as main wires it: started by the file system's Init, its changes go
// to the sink it was given, and Destroy ends it for good.
TEST(MirrorWatcher, InitStartsChangesToTheSinkDestroyEndsThem) {
  testing::TempTree tree;
  Sink sink;
  auto mirror = NewParlin(tree.root(), sink.sink());
  mirror->Init();
  bool live = false;
  for (int i = 0; i < 50 && !live; ++i) {
    tree.write("probe" + std::to_string(i), "");
    live = sink.waitFor("/probe" + std::to_string(i), 0x5, std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(live);
  mirror->Destroy();
  size_t seen = sink.calls().size();
  tree.write("after-destroy", "");
  ::Sleep(300);
  EXPECT_EQ(sink.calls().size(), seen);
}

} // namespace
} // namespace parlin::fs
