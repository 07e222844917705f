#include "fusehost/notify_mask.h"
#include "temp_tree.h"
#include "watcher/change_batch.h"
#include "watcher/watcher.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace parlin::watcher {
namespace {

// Each change as the layer is told it: the watcher's report and the host's mask together.
using Calls = std::vector<std::pair<std::string, uint32_t>>;

uint32_t maskOf(const SourceChange &c) { return fusehost::notifyMask(c.action, c.kind); }

constexpr uint32_t kFileAttr = FILE_ATTRIBUTE_ARCHIVE;
constexpr uint32_t kDirAttr = FILE_ATTRIBUTE_DIRECTORY;

struct Record {
  uint32_t action;
  std::u16string name;
  uint32_t attributes = kFileAttr; // extended records only
};

// Lays the records out as the change call does: aligned, the last with offset 0. Extended
// records carry times, sizes and ids too; they are filled with noise the walk must not read.
std::vector<std::byte> batchOf(const std::vector<Record> &records,
                               RecordForm form = RecordForm::kPlain) {
  bool extended = form == RecordForm::kExtended;
  size_t header = extended ? 84 : 12, align = extended ? 8 : 4;
  std::vector<std::byte> out;
  for (size_t i = 0; i < records.size(); ++i) {
    uint32_t nameBytes = static_cast<uint32_t>(records[i].name.size() * 2);
    uint32_t size = static_cast<uint32_t>((header + nameBytes + align - 1) & ~(align - 1));
    uint32_t next = i + 1 < records.size() ? size : 0;
    size_t at = out.size();
    out.resize(at + size, std::byte{0xEE});
    auto put = [&](size_t field, uint32_t v) { std::memcpy(out.data() + at + field, &v, 4); };
    put(0, next);
    put(4, records[i].action);
    if (extended) {
      put(56, records[i].attributes);
      put(80, nameBytes);
    } else {
      put(8, nameBytes);
    }
    std::memcpy(out.data() + at + header, records[i].name.data(), nameBytes);
  }
  return out;
}

void setDword(std::vector<std::byte> &batch, size_t at, uint32_t v) {
  std::memcpy(batch.data() + at, &v, sizeof v);
}

// What a plain walk learns of entries on disk; every name not listed is gone.
struct Disk {
  std::map<std::u16string, EntryKind> kinds;
  std::vector<std::u16string> lookedUp;
  KindLookup lookup() {
    return [this](std::wstring_view name) {
      std::u16string n(name.begin(), name.end());
      lookedUp.push_back(n);
      auto it = kinds.find(n);
      return it == kinds.end() ? EntryKind::kUnknown : it->second;
    };
  }
};

Calls walk(std::span<const std::byte> batch, RecordForm form = RecordForm::kPlain,
           Disk *disk = nullptr) {
  Disk none;
  Calls calls;
  walkChangeBatch(batch, form, (disk ? disk : &none)->lookup(),
                  [&](const SourceChange &c) { calls.emplace_back(c.path, maskOf(c)); });
  return calls;
}

// Every kind of change, as each record form reports it. Plain records name no kind: additions
// are looked up on disk, removals are announced as files unless a rename tells otherwise.
TEST(ChangeBatch, MasksByActionAndKind) {
  const auto P = RecordForm::kPlain, X = RecordForm::kExtended;
  struct Case {
    const char *what;
    RecordForm form;
    std::vector<Record> records;
    Calls calls;
    std::vector<std::u16string> lookups;
  } cases[] = {
      {"file added", P, {{1, u"f.txt"}}, {{"/f.txt", 0x4}}, {u"f.txt"}},
      {"file added", X, {{1, u"f.txt"}}, {{"/f.txt", 0x4}}, {}},
      {"directory added", P, {{1, u"d"}}, {{"/d", 0x1}}, {u"d"}},
      {"directory added", X, {{1, u"d", kDirAttr}}, {{"/d", 0x1}}, {}},
      {"directory link added", X, {{1, u"l", kDirAttr | 0x400}}, {{"/l", 0x1}}, {}},
      {"file removed", P, {{2, u"f.txt"}}, {{"/f.txt", 0x8}}, {}},
      {"file removed", X, {{2, u"f.txt"}}, {{"/f.txt", 0x8}}, {}},
      {"directory removed: plain cannot tell", P, {{2, u"d"}}, {{"/d", 0x8}}, {}},
      {"directory removed", X, {{2, u"d", kDirAttr}}, {{"/d", 0x2}}, {}},
      {"file renamed",
       P,
       {{4, u"old.txt"}, {5, u"new.txt"}},
       {{"/old.txt", 0x8}, {"/new.txt", 0x4}},
       {u"new.txt"}},
      {"file renamed",
       X,
       {{4, u"old.txt"}, {5, u"new.txt"}},
       {{"/old.txt", 0x8}, {"/new.txt", 0x4}},
       {}},
      {"directory renamed",
       P,
       {{4, u"olddir"}, {5, u"sub\\newdir"}},
       {{"/olddir", 0x2}, {"/sub/newdir", 0x1}},
       {u"sub\\newdir"}},
      {"directory renamed",
       X,
       {{4, u"olddir", kDirAttr}, {5, u"sub\\newdir", kDirAttr}},
       {{"/olddir", 0x2}, {"/sub/newdir", 0x1}},
       {}},
      {"renamed-from without its renamed-to", P, {{4, u"olddir"}}, {{"/olddir", 0x8}}, {}},
      {"a rename's kind is not carried further",
       P,
       {{4, u"olddir"}, {5, u"newdir"}, {1, u"f.txt"}},
       {{"/olddir", 0x2}, {"/newdir", 0x1}, {"/f.txt", 0x4}},
       {u"newdir", u"f.txt"}},
      {"modified", P, {{3, u"f.txt"}}, {{"/f.txt", 0x1F0}}, {}},
      {"modified", X, {{3, u"d", kDirAttr}}, {{"/d", 0x1F0}}, {}},
      {"attributes changed",
       X,
       {{3, u"f.txt", kFileAttr | FILE_ATTRIBUTE_HIDDEN}},
       {{"/f.txt", 0x1F0}},
       {}},
      {"kind unknown: gone before the lookup", P, {{1, u"gone"}}, {{"/gone", 0x4}}, {u"gone"}},
      {"renamed to an entry already gone",
       P,
       {{4, u"a"}, {5, u"gone"}},
       {{"/a", 0x8}, {"/gone", 0x4}},
       {u"gone"}},
      {"unknown action", P, {{9, u"f.txt"}}, {{"/f.txt", 0x10C}}, {}},
      {"unknown action", X, {{0, u"d", kDirAttr}}, {{"/d", 0x10C}}, {}},
  };
  for (const Case &c : cases) {
    Disk disk;
    disk.kinds = {{u"f.txt", EntryKind::kFile},
                  {u"d", EntryKind::kDirectory},
                  {u"new.txt", EntryKind::kFile},
                  {u"newdir", EntryKind::kDirectory},
                  {u"sub\\newdir", EntryKind::kDirectory},
                  {u"olddir", EntryKind::kDirectory}};
    const char *form = c.form == P ? "plain" : "extended";
    EXPECT_EQ(walk(batchOf(c.records, c.form), c.form, &disk), c.calls) << form << ": " << c.what;
    EXPECT_EQ(disk.lookedUp, c.lookups) << form << ": " << c.what;
  }
}

TEST(ChangeBatch, AnEmptyBatchIsAnOverflowOfTheRoot) {
  for (RecordForm form : {RecordForm::kPlain, RecordForm::kExtended})
    EXPECT_EQ(walk({}, form), (Calls{{"/", 0x1F0}}));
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
  for (RecordForm form : {RecordForm::kPlain, RecordForm::kExtended})
    for (const Case &c : cases)
      EXPECT_EQ(walk(batchOf({{1, c.name}}, form), form), (Calls{{c.path, 0x4}})) << c.path;
}

// Windows never names ".." or an empty name in a record; a record that does cannot say what
// changed below the root, so the root is announced lost in its place. A name that only holds
// such text as characters ("\" stored as U+F05C) is a name like any other.
TEST(ChangeBatch, ANameThatClimbsAnnouncesTheRootLost) {
  const Calls lost = {{"/", 0x1F0}};
  struct Case {
    std::u16string name;
    Calls calls;
  } cases[] = {
      {u"..\\..\\outside", lost},
      {u"a\\..\\..\\b", lost},
      {u".", lost},
      {u"a\\.\\b", lost},
      {u"a\\\\b", lost},
      {u"a\\", lost},
      {u"a\xF05C..", {{"/a\\..", 0x4}}},
      {u"...", {{"/...", 0x4}}},
  };
  for (RecordForm form : {RecordForm::kPlain, RecordForm::kExtended})
    for (const Case &c : cases)
      EXPECT_EQ(walk(batchOf({{1, c.name}}, form), form), c.calls);
}

TEST(ChangeBatch, EmptyNameGivesNoCall) {
  for (RecordForm form : {RecordForm::kPlain, RecordForm::kExtended}) {
    auto batch = batchOf({{1, u"a"}, {3, u""}, {2, u"b"}, {1, std::u16string(u"\0x", 2)}}, form);
    EXPECT_EQ(walk(batch, form), (Calls{{"/a", 0x4}, {"/b", 0x8}}));
  }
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
  GuardedBatch guard;
  for (RecordForm form : {RecordForm::kPlain, RecordForm::kExtended}) {
    const char *name = form == RecordForm::kPlain ? "plain" : "extended";
    auto two = batchOf({{1, u"first"}, {2, u"second"}}, form);
    size_t header = form == RecordForm::kPlain ? 12 : 84;
    uint32_t firstSize;
    std::memcpy(&firstSize, two.data(), sizeof firstSize);
    const Calls first = {{"/first", 0x4}};
    struct Case {
      const char *what;
      size_t count;
      Calls calls;
    } cases[] = {
        {"whole batch", two.size(), {{"/first", 0x4}, {"/second", 0x8}}},
        {"second name cut short", two.size() - 4, first},
        {"second header cut short", firstSize + header - 6, first},
        {"next offset exactly at the end", firstSize, first},
        {"first name cut short", header + 8, {}},
        {"header only", header, {}},
        {"less than a header", header - 1, {}},
    };
    for (Case &c : cases)
      EXPECT_EQ(walk(guard.place(two, c.count), form), c.calls) << name << ": " << c.what;

    size_t nameLengthAt = form == RecordForm::kPlain ? 8 : 80;
    auto pastEnd = batchOf({{1, u"a"}, {1, u"b"}}, form);
    setDword(pastEnd, 0, 0x10000);
    EXPECT_EQ(walk(guard.place(pastEnd, pastEnd.size()), form), (Calls{{"/a", 0x4}})) << name;
    auto hugeName = batchOf({{1, u"a"}}, form);
    setDword(hugeName, nameLengthAt, 0xFFFFFFFE);
    EXPECT_EQ(walk(guard.place(hugeName, hugeName.size()), form), Calls{}) << name;
    // A renamed-from record looks ahead at the next one: that must stay in bounds too.
    auto renameCut = batchOf({{4, u"old"}, {5, u"new"}}, form);
    uint32_t second;
    std::memcpy(&second, renameCut.data(), sizeof second);
    EXPECT_EQ(walk(guard.place(renameCut, second + header + 2), form), (Calls{{"/old", 0x8}}))
        << name;
    // An offset that lands inside a record is walked as found, without reading out of bounds.
    auto unaligned = batchOf({{4, u"a"}, {5, u"b"}, {1, u"c"}}, form);
    setDword(unaligned, 0, 13);
    walk(guard.place(unaligned, unaligned.size()), form);
  }
}

// Collects what a watcher hands over, from whichever thread.
class Sink {
public:
  ChangeSink sink() {
    return [state = state_](const SourceChange &c) {
      const std::string &p = c.path;
      std::unique_lock lock(state->mutex);
      state->calls.emplace_back(p, maskOf(c));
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
  WatchThread(std::string root, ChangeSink sink, WatchOptions options = {})
      : job_(new Job{std::move(root), std::move(sink), std::move(options),
                     base::UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr))}) {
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
  void stop() { ::SetEvent(job_->stop.get()); }

private:
  struct Job {
    std::string root;
    ChangeSink sink;
    WatchOptions options;
    base::UniqueHandle stop;
  };
  static DWORD WINAPI run(void *p) {
    auto *job = static_cast<Job *>(p);
    watchTree(job->root, job->sink, job->stop.get(), job->options);
    return 0;
  }
  Job *job_;
  HANDLE thread_;
};

// Collects what the watcher says when watching ends, from whichever thread.
class Ends {
public:
  using Told = std::vector<std::pair<WatchEnd, DWORD>>;
  WatchEndSink sink() {
    return [state = state_](WatchEnd end, base::WinError error) {
      std::lock_guard lock(state->mutex);
      state->told.emplace_back(end, error.code());
      state->changed.notify_all();
    };
  }
  bool waitFor(size_t count, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, within, [&] { return state_->told.size() >= count; });
  }
  Told told() {
    std::lock_guard lock(state_->mutex);
    return state_->told;
  }

private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Told told;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Touches files in `dir` (a folder of `tree`, "" for its root) until the watcher announces
// one: the watch is live.
bool touchUntilAnnounced(const testing::TempTree &tree, Sink &sink, const std::string &dir = "",
                         int tries = 50) {
  std::string prefix = dir.empty() ? "" : dir + "/";
  static std::atomic<int> probes = 0;
  for (int i = 0; i < tries; ++i) {
    std::string name = "probe" + std::to_string(++probes);
    tree.write(prefix + name, "");
    if (sink.waitFor("/" + name, 0x4, std::chrono::milliseconds(100)))
      return true;
  }
  return false;
}

// Removes the files of a folder.
bool removeFiles(const testing::TempTree &tree, const std::string &rel) {
  WIN32_FIND_DATAW found;
  HANDLE listing = ::FindFirstFileW(tree.wide(rel + "/*").c_str(), &found);
  if (listing == INVALID_HANDLE_VALUE)
    return false;
  bool removed = true;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      removed &= ::DeleteFileW((tree.wide(rel) + L"\\" + found.cFileName).c_str()) != FALSE;
  } while (::FindNextFileW(listing, &found));
  ::FindClose(listing);
  return removed;
}

// Removes an empty folder. Under Wine a folder open elsewhere goes only when the last handle
// to it closes, so this waits until it has gone.
bool removeFolder(const testing::TempTree &tree, const std::string &rel) {
  if (!::RemoveDirectoryW(tree.wide(rel).c_str()))
    return false;
  for (int i = 0; i < 100 && tree.exists(rel); ++i)
    ::Sleep(50);
  return !tree.exists(rel);
}

size_t countOf(const Calls &calls, const std::string &path, uint32_t mask) {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), std::pair(path, mask)));
}

// The extended call as a file system without extended records answers it.
std::atomic<int> refusedCalls = 0;
BOOL WINAPI refusingReadEx(HANDLE, void *, DWORD, BOOL, DWORD, DWORD *, OVERLAPPED *,
                           LPOVERLAPPED_COMPLETION_ROUTINE, NotifyInformationClass) {
  ++refusedCalls;
  ::SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

// The extended call, served from the plain one (Wine has no other). Its attributes go by the
// name, not the disk: an entry named "d-..." is a directory, anything else a file, so that a
// walk can be seen to take the kind from the record. The plain call completes into a buffer
// of its own; its completion turns the records into extended ones and completes the caller's.
struct NamingCall {
  OVERLAPPED overlapped{}; // first, so that the completion finds the rest
  DWORD plain[4096];
  void *buffer;
  DWORD length;
  OVERLAPPED *callerOverlapped;
  LPOVERLAPPED_COMPLETION_ROUTINE callerRoutine;
};
NamingCall namingCall; // one call in flight at a time

void CALLBACK namingCompleted(DWORD error, DWORD got, OVERLAPPED *overlapped) {
  auto &call = *reinterpret_cast<NamingCall *>(overlapped);
  std::vector<Record> records;
  for (size_t at = 0; error == ERROR_SUCCESS && at < got;) {
    auto *r = reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(
        reinterpret_cast<const std::byte *>(call.plain) + at);
    std::u16string name(reinterpret_cast<const char16_t *>(r->FileName), r->FileNameLength / 2);
    size_t leaf = name.rfind(u'\\');
    bool dirName = name.compare(leaf == std::u16string::npos ? 0 : leaf + 1, 2, u"d-") == 0;
    records.push_back({r->Action, name, dirName ? kDirAttr : kFileAttr});
    if (r->NextEntryOffset == 0)
      break;
    at += r->NextEntryOffset;
  }
  auto extended = batchOf(records, RecordForm::kExtended);
  DWORD bytes = extended.size() <= call.length ? static_cast<DWORD>(extended.size()) : 0;
  std::memcpy(call.buffer, extended.data(), bytes);
  call.callerRoutine(error, bytes, call.callerOverlapped);
}

BOOL WINAPI namingReadEx(HANDLE dir, void *buffer, DWORD length, BOOL subtree, DWORD filter,
                         DWORD *, OVERLAPPED *overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine,
                         NotifyInformationClass cls) {
  if (cls != NotifyInformationClass::kExtended) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  namingCall.overlapped = {};
  namingCall.buffer = buffer;
  namingCall.length = length;
  namingCall.callerOverlapped = overlapped;
  namingCall.callerRoutine = routine;
  return ::ReadDirectoryChangesW(dir, namingCall.plain, sizeof namingCall.plain, subtree, filter,
                                 nullptr, &namingCall.overlapped, &namingCompleted);
}

// A root no path can name is told once, and watching ends at once.
TEST(WatchTree, EndsAtOnceWhenNoPathNamesTheRoot) {
  testing::TempTree tree;
  std::string withNul = tree.root();
  withNul.append({'\0', 'x'});
  for (const std::string &root : {withNul, std::string()}) {
    Sink sink;
    Ends ends;
    WatchOptions options;
    options.onEnd = ends.sink();
    WatchThread watcher(root, sink.sink(), options);
    EXPECT_TRUE(watcher.ended(std::chrono::seconds(5))) << root;
    EXPECT_EQ(sink.calls(), Calls{}) << root;
    EXPECT_EQ(ends.told().size(), 1u) << root;
  }
}

// A root that is missing, or a file, is told once, however often it is looked at, and is
// watched as soon as a folder stands at its path: the root is announced first.
TEST(WatchTree, ARootThatIsNotAFolderYetIsWatchedOnceItIs) {
  struct Case {
    const char *what;
    bool asFile;
  } cases[] = {{"missing", false}, {"a file", true}};
  for (const Case &c : cases) {
    testing::TempTree tree;
    if (c.asFile)
      tree.write("src", "x");
    Sink sink;
    Ends ends;
    WatchOptions options;
    options.onEnd = ends.sink();
    options.pollMs = 50;
    WatchThread watcher(tree.path("src"), sink.sink(), options);
    ASSERT_TRUE(ends.waitFor(1)) << c.what;
    ::Sleep(300);
    EXPECT_EQ(ends.told(),
              (Ends::Told{{WatchEnd::kLost, c.asFile ? ERROR_DIRECTORY : ERROR_FILE_NOT_FOUND}}))
        << c.what;
    EXPECT_EQ(sink.calls(), Calls{}) << c.what;
    if (c.asFile) {
      ASSERT_TRUE(::DeleteFileW(tree.wide("src").c_str()));
    }
    tree.mkdir("src");
    EXPECT_TRUE(touchUntilAnnounced(tree, sink, "src")) << c.what;
    EXPECT_EQ(countOf(sink.calls(), "/", 0x1F0), 1u) << c.what;
    EXPECT_EQ(sink.calls().front(), (std::pair<std::string, uint32_t>("/", 0x1F0))) << c.what;
    watcher.stop();
    EXPECT_TRUE(watcher.ended(std::chrono::seconds(5))) << c.what;
  }
}

class LiveWatch : public ::testing::Test {
protected:
  void SetUp() override {
    WatchOptions options;
    options.readEx = readEx();
    options.onEnd = ends_.sink();
    watcher_ = std::make_unique<WatchThread>(tree_.root(), sink_.sink(), options);
    // The watch starts asynchronously: touch until the first record shows it is live.
    ASSERT_TRUE(touchUntilAnnounced(tree_, sink_));
  }
  void TearDown() override {
    EXPECT_TRUE(stop());
    // Nothing in these tests ends watching but the stop.
    EXPECT_EQ(ends_.told(), Ends::Told{});
  }

  virtual ReadChangesExFn readEx() { return systemReadChangesEx(); }

  // The stop ends the watcher, whatever it is waiting for.
  bool stop() {
    sink_.release();
    watcher_->stop();
    return watcher_->ended(std::chrono::seconds(5));
  }

  testing::TempTree tree_;
  Sink sink_;
  Ends ends_;
  std::unique_ptr<WatchThread> watcher_;
};

// With whichever records this Windows offers: plain ones cannot tell a removed directory.
TEST_F(LiveWatch, AnnouncesChangesInTheTreeByKind) {
  bool extended = systemReadChangesEx() != nullptr;
  tree_.mkdir("sub");
  tree_.write("sub/new.txt", "hello");
  EXPECT_TRUE(sink_.waitFor("/sub", 0x1));
  EXPECT_TRUE(sink_.waitFor("/sub/new.txt", 0x4));
  EXPECT_TRUE(sink_.waitFor("/sub/new.txt", 0x1F0));
  ASSERT_TRUE(::MoveFileW(tree_.wide("sub").c_str(), tree_.wide("moved").c_str()));
  EXPECT_TRUE(sink_.waitFor("/sub", 0x2));
  EXPECT_TRUE(sink_.waitFor("/moved", 0x1));
  ASSERT_TRUE(::DeleteFileW(tree_.wide("moved/new.txt").c_str()));
  ASSERT_TRUE(::RemoveDirectoryW(tree_.wide("moved").c_str()));
  EXPECT_TRUE(sink_.waitFor("/moved", extended ? 0x2 : 0x8));
}

TEST_F(LiveWatch, AnOverflowAnnouncesTheRootAndWatchingGoesOn) {
  sink_.holdAt("/hold");
  tree_.write("hold", "");
  ASSERT_TRUE(sink_.waitFor("/hold", 0x4));
  // Far more than one 16384-byte batch holds, while the watcher has no call pending.
  const std::string longName(100, 'n');
  for (int i = 0; i < 300; ++i)
    tree_.write(longName + std::to_string(i), "");
  sink_.release();
  EXPECT_TRUE(sink_.waitFor("/", 0x1F0));
  // A change made before the watcher has taken the overflow is dropped with the rest, so
  // touch until one comes through: a watcher that gave up would announce none.
  bool announced = false;
  for (int i = 0; i < 50 && !announced; ++i) {
    tree_.write("after" + std::to_string(i), "");
    announced = sink_.waitFor("/after" + std::to_string(i), 0x4, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(announced);
}

class ExtendedLiveWatch : public LiveWatch {
protected:
  ReadChangesExFn readEx() override { return &namingReadEx; }
};

TEST_F(ExtendedLiveWatch, KindsComeFromTheRecords) {
  tree_.write("d-file", "");
  tree_.mkdir("plain-dir");
  EXPECT_TRUE(sink_.waitFor("/d-file", 0x1));
  EXPECT_TRUE(sink_.waitFor("/plain-dir", 0x4));
}

class RefusedExtendedLiveWatch : public LiveWatch {
protected:
  void SetUp() override {
    refusedCalls = 0;
    LiveWatch::SetUp();
  }
  ReadChangesExFn readEx() override { return &refusingReadEx; }
};

TEST_F(RefusedExtendedLiveWatch, FallsBackToPlainRecordsForGood) {
  tree_.mkdir("dir");
  tree_.write("file", "");
  EXPECT_TRUE(sink_.waitFor("/dir", 0x1));
  EXPECT_TRUE(sink_.waitFor("/file", 0x4));
  EXPECT_EQ(refusedCalls, 1);
}

// The watcher as the host runs it for a mount: start reports changes to its sink, and once
// stop has returned nothing more arrives.
TEST(Watcher, StartReportsChangesStopEndsThemForGood) {
  testing::TempTree tree;
  Sink sink;
  Watcher watcher(tree.root(), sink.sink());
  watcher.start();
  bool live = false;
  for (int i = 0; i < 50 && !live; ++i) {
    tree.write("probe" + std::to_string(i), "");
    live = sink.waitFor("/probe" + std::to_string(i), 0x4, std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(live);
  watcher.stop();
  size_t seen = sink.calls().size();
  tree.write("after-stop", "");
  ::Sleep(300);
  EXPECT_EQ(sink.calls().size(), seen);
}

// Changes made while the watcher gathers after a batch come in its next call, all of them;
// and the stop ends a long gathering at once.
std::atomic<int> changeCalls = 0;
BOOL WINAPI countedReadChanges(HANDLE dir, void *buffer, DWORD length, BOOL subtree, DWORD filter,
                               DWORD *got, OVERLAPPED *overlapped,
                               LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  ++changeCalls;
  return ::ReadDirectoryChangesW(dir, buffer, length, subtree, filter, got, overlapped, routine);
}

TEST(WatchTree, ChangesMadeWhileItGathersComeInOneCall) {
  testing::TempTree tree;
  std::mutex mutex;
  std::map<std::string, int> callOf; // the change call that brought each name
  Sink sink;
  ChangeSink inner = sink.sink();
  ChangeSink counting = [&](const SourceChange &c) {
    {
      std::lock_guard lock(mutex);
      callOf.emplace(c.path, changeCalls.load());
    }
    inner(c);
  };
  WatchOptions options;
  options.readEx = nullptr;
  options.read = &countedReadChanges;
  options.gatherMs = 400;
  WatchThread watcher(tree.root(), counting, options);
  bool live = touchUntilAnnounced(tree, sink);
  EXPECT_TRUE(live);
  if (live) {
    // Announced: the watcher gathers now.
    for (const char *name : {"a", "b", "c"})
      tree.write(name, "");
    for (const char *name : {"/a", "/b", "/c"})
      EXPECT_TRUE(sink.waitFor(name, 0x4)) << name;
    std::lock_guard lock(mutex);
    EXPECT_EQ(callOf["/a"], callOf["/b"]);
    EXPECT_EQ(callOf["/a"], callOf["/c"]);
  }
  // The sink refers to this frame: the watcher must end before it does.
  watcher.stop();
  ASSERT_TRUE(watcher.ended(std::chrono::seconds(5)));

  WatchOptions slow = options;
  slow.gatherMs = 60000;
  Sink slowSink;
  WatchThread slowWatcher(tree.root(), slowSink.sink(), slow);
  EXPECT_TRUE(touchUntilAnnounced(tree, slowSink));
  slowWatcher.stop();
  EXPECT_TRUE(slowWatcher.ended(std::chrono::seconds(5)));
}

// The plain change call, made to fail the next `failures` calls with `error`: at the call, or
// (as a call pending when its tree goes away) at its completion. Then it is the system's.
struct FailingCall {
  static inline std::atomic<DWORD> error = 0;
  static inline std::atomic<int> failures = 0;
  static inline std::atomic<bool> atCompletion = false;
  static inline std::atomic<int> calls = 0;
  static inline LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
  static inline OVERLAPPED *overlapped = nullptr;

  static void set(DWORD err, int count, bool late) {
    error = err;
    failures = count;
    atCompletion = late;
    calls = 0;
  }
  static BOOL WINAPI read(HANDLE dir, void *buffer, DWORD length, BOOL subtree, DWORD filter,
                          DWORD *bytes, OVERLAPPED *o, LPOVERLAPPED_COMPLETION_ROUTINE r) {
    ++calls;
    if (failures.fetch_sub(1) <= 0)
      return ::ReadDirectoryChangesW(dir, buffer, length, subtree, filter, bytes, o, r);
    if (!atCompletion) {
      ::SetLastError(error);
      return FALSE;
    }
    // The system completes a call at the caller's next alertable wait.
    routine = r;
    overlapped = o;
    return ::QueueUserAPC(&complete, ::GetCurrentThread(), 0);
  }
  static void NTAPI complete(ULONG_PTR) { routine(error, 0, overlapped); }
};

// Each answer Windows gives the change call when the tree is gone (deleted: access denied; not
// found; a dropped share) ends watching with one word, however often the folder is tried again,
// and watching comes back with the root announced once; a later loss is told again. An answer
// that the file system cannot report changes is told once, and that folder is not asked again;
// another folder at the path is.
TEST(WatchTree, EachEndOfWatchingIsToldOnceAndWatchingComesBack) {
  struct Case {
    DWORD error;
    WatchEnd told;
  } cases[] = {
      {ERROR_ACCESS_DENIED, WatchEnd::kLost},
      {ERROR_FILE_NOT_FOUND, WatchEnd::kLost},
      {ERROR_PATH_NOT_FOUND, WatchEnd::kLost},
      {ERROR_NETNAME_DELETED, WatchEnd::kLost},
      {ERROR_UNEXP_NET_ERR, WatchEnd::kLost},
      {ERROR_BAD_NETPATH, WatchEnd::kLost},
      {ERROR_NOT_SUPPORTED, WatchEnd::kUnsupported},
      {ERROR_INVALID_FUNCTION, WatchEnd::kUnsupported},
      {ERROR_INVALID_PARAMETER, WatchEnd::kUnsupported},
  };
  for (const Case &c : cases) {
    for (bool atCompletion : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "error " << c.error << (atCompletion ? " at completion" : " at the call"));
      testing::TempTree tree;
      tree.mkdir("src");
      Sink sink;
      Ends ends;
      WatchOptions options;
      options.readEx = nullptr;
      options.read = &FailingCall::read;
      options.onEnd = ends.sink();
      options.pollMs = 50;
      FailingCall::set(c.error, 3, atCompletion);
      WatchThread watcher(tree.path("src"), sink.sink(), options);
      ASSERT_TRUE(ends.waitFor(1));
      const Ends::Told once = {{c.told, c.error}};
      if (c.told == WatchEnd::kLost) {
        EXPECT_TRUE(touchUntilAnnounced(tree, sink, "src"));
        EXPECT_GE(FailingCall::calls, 4);
        EXPECT_EQ(ends.told(), once);
        EXPECT_EQ(countOf(sink.calls(), "/", 0x1F0), 1u);
        // Lost again after watching came back: told again, and back again.
        FailingCall::set(c.error, 1, atCompletion);
        tree.write("src/again", "");
        ASSERT_TRUE(ends.waitFor(2));
        EXPECT_TRUE(touchUntilAnnounced(tree, sink, "src"));
        EXPECT_EQ(ends.told().size(), 2u);
        EXPECT_EQ(countOf(sink.calls(), "/", 0x1F0), 2u);
      } else {
        tree.write("src/unseen", "");
        ::Sleep(500);
        EXPECT_EQ(FailingCall::calls, 1);
        EXPECT_EQ(ends.told(), once);
        EXPECT_EQ(sink.calls(), Calls{});
        // Another folder at the path, on a file system that answers. (Made first: a folder
        // made after the removal may get the old one's inode number under Wine.)
        FailingCall::set(0, 0, false);
        tree.mkdir("other");
        ASSERT_TRUE(::DeleteFileW(tree.wide("src/unseen").c_str()));
        ASSERT_TRUE(removeFolder(tree, "src"));
        ASSERT_TRUE(::MoveFileW(tree.wide("other").c_str(), tree.wide("src").c_str()));
        EXPECT_TRUE(touchUntilAnnounced(tree, sink, "src"));
        EXPECT_EQ(countOf(sink.calls(), "/", 0x1F0), 1u);
        EXPECT_EQ(ends.told(), once);
      }
      watcher.stop();
      EXPECT_TRUE(watcher.ended(std::chrono::seconds(5)));
    }
  }
}

// The tree at its path goes and comes back, with the watcher's own timing: it says so once,
// hears nothing from the folder while that is elsewhere, and within about two seconds of the
// tree's return reports its changes again, the root first. (Wine removes a folder only once
// the watcher has let go of it, where Windows removes its name at once: so the removal is a
// rename away, then the removal.)
TEST(WatchTree, WatchesTheFolderAtThePathWhenItComesBack) {
  enum class Way { kRemoved, kRenamedBack, kReplaced };
  struct Case {
    const char *what;
    Way way;
  } cases[] = {{"removed and made again", Way::kRemoved},
               {"renamed away and back", Way::kRenamedBack},
               {"replaced by another folder", Way::kReplaced}};
  auto move = [](const testing::TempTree &tree, const char *from, const char *to) {
    return ::MoveFileW(tree.wide(from).c_str(), tree.wide(to).c_str()) != FALSE;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempTree tree;
    tree.mkdir("src");
    Sink sink;
    Ends ends;
    WatchOptions options;
    options.onEnd = ends.sink();
    WatchThread watcher(tree.path("src"), sink.sink(), options);
    ASSERT_TRUE(touchUntilAnnounced(tree, sink, "src"));
    switch (c.way) {
    case Way::kRemoved:
      ASSERT_TRUE(move(tree, "src", "gone"));
      ASSERT_TRUE(removeFiles(tree, "gone"));
      ASSERT_TRUE(::RemoveDirectoryW(tree.wide("gone").c_str()));
      tree.mkdir("src");
      break;
    case Way::kRenamedBack:
      ASSERT_TRUE(move(tree, "src", "away"));
      ASSERT_TRUE(ends.waitFor(1, std::chrono::seconds(3)));
      tree.write("away/elsewhere", "");
      ::Sleep(300);
      EXPECT_EQ(countOf(sink.calls(), "/elsewhere", 0x4), 0u);
      ASSERT_TRUE(move(tree, "away", "src"));
      break;
    case Way::kReplaced:
      tree.mkdir("other");
      ASSERT_TRUE(move(tree, "src", "old"));
      ASSERT_TRUE(move(tree, "other", "src"));
      break;
    }
    ASSERT_TRUE(sink.waitFor("/", 0x1F0, std::chrono::seconds(3)));
    tree.write("src/new", "");
    EXPECT_TRUE(sink.waitFor("/new", 0x4, std::chrono::seconds(2)));
    EXPECT_EQ(ends.told().size(), 1u);
    EXPECT_EQ(countOf(sink.calls(), "/", 0x1F0), 1u);
    watcher.stop();
    EXPECT_TRUE(watcher.ended(std::chrono::seconds(5)));
  }
}

} // namespace
} // namespace parlin::watcher
