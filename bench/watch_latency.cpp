/*
 * Times how long a new file takes to be reported by two watchers at once. change() creates a file
 * with a numbered name and waits on two events: layerNotified() sets one from the layer's notify,
 * directLoop() the other from its own thread. The number in `expected_` ties a report to the
 * change under way, and -1 between changes makes late reports count for nothing. measure() first
 * warms up until both watchers answer, then collects the latencies and the allocations of all
 * threads.
 */
#include "watch_latency.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <vector>

namespace parlin::bench {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What the mirror's watcher asks for too.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                          FILE_NOTIFY_CHANGE_SECURITY;
constexpr uint32_t kFileCreated = 0x4;
// For each of the two events, so a lost report delays the run but does not hang it.
constexpr DWORD kWaitMs = 2000;
// Far above the measured serials, which start at 0, so a late warm-up report cannot pass for a
// measured one.
constexpr long kWarmupSerial = 1'000'000;

// Long enough that the mirror's strings for it do not fit their inline buffers, as most real
// names do not.
constexpr char kPrefix[] = "changed-file-";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;

// n for a name kPrefix + n, else -1; without allocating, as it runs while allocations count.
template <typename Char> long serialOf(const Char *name, size_t length) {
  // At least one digit must follow: "changed-file-42" gives 42, while the bare prefix and
  // "changed-file-4x" give -1.
  if (length <= kPrefixLength)
    return -1;
  for (size_t i = 0; i < kPrefixLength; ++i) {
    if (name[i] != static_cast<Char>(kPrefix[i]))
      return -1;
  }
  long n = 0;
  for (size_t i = kPrefixLength; i < length; ++i) {
    if (name[i] < '0' || name[i] > '9')
      return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

bool waitFor(HANDLE event) { return ::WaitForSingleObject(event, kWaitMs) == WAIT_OBJECT_0; }

} // namespace

void WatchProbe::Arrival::mark() {
  // Stored before the event is set, so that the thread it wakes reads the new time.
  at = NowNs();
  ::SetEvent(event.get());
}

WatchProbe::WatchProbe(const WorkTree &tree)
    : tree_(tree), path_(tree.path(std::wstring(kPrefix, kPrefix + kPrefixLength))) {
  prefixLength_ = path_.size();
  // Room for all that the 16-character digit buffer in change() can hold, so appending there does
  // not reallocate.
  path_.reserve(prefixLength_ + 16);
  // Manual reset: a report that comes before its wait stays visible until the next change resets
  // it.
  layer_.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  direct_.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  dir_.reset(::CreateFileW(tree.wideRoot().c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // Without the folder's handle there is no thread; the direct event then stays unset and the
  // warm-up fails.
  if (dir_)
    thread_ = std::thread([this] { directLoop(); });
}

WatchProbe::~WatchProbe() {
  if (!thread_.joinable())
    return;
  // A change wakes the loop, which then sees that it is to stop.
  stop_ = true;
  std::wstring poke = tree_.path(L"stop");
  {
    // Opened without sharing, so the handle has to close at the end of this scope for the deletion
    // to work.
    base::UniqueHandle made(::CreateFileW(poke.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  ::DeleteFileW(poke.c_str());
  thread_.join();
}

void WatchProbe::directLoop() {
  while (!stop_) {
    DWORD bytes = 0;
    // Blocks until something changes, which is why the destructor has to make a change to end the
    // thread.
    if (!::ReadDirectoryChangesW(dir_.get(), buffer_, sizeof buffer_, TRUE, kFilter, &bytes,
                                 nullptr, nullptr)) {
      // Too many changes came at once and their records are lost, but the watch goes on; other
      // errors end the thread.
      if (::GetLastError() == ERROR_NOTIFY_ENUM_DIR)
        continue;
      return;
    }
    walk(bytes);
  }
}

void WatchProbe::walk(DWORD bytes) {
  const auto *base = reinterpret_cast<const std::byte *>(buffer_);
  // A successful call with zero bytes means that the records did not fit, so there is nothing to
  // walk.
  for (DWORD at = 0; bytes != 0 && at < bytes;) {
    const auto *rec = reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(base + at);
    // The record gives the length in bytes and the name has no terminator.
    long serial = serialOf(rec->FileName, rec->FileNameLength / sizeof(wchar_t));
    if (rec->Action == FILE_ACTION_ADDED && serial >= 0 && serial == expected_)
      direct_.mark();
    if (rec->NextEntryOffset == 0)
      return;
    at += rec->NextEntryOffset;
  }
}

void WatchProbe::layerNotified(const char *path, uint32_t mask) {
  // The name must lie directly in the root: a further slash is not a digit and makes serialOf give
  // -1.
  if (!(mask & kFileCreated) || path[0] != '/')
    return;
  long serial = serialOf(path + 1, std::strlen(path + 1));
  if (serial >= 0 && serial == expected_)
    layer_.mark();
}

bool WatchProbe::change(long serial, Block &layer, Block &direct) {
  wchar_t digits[16];
  std::swprintf(digits, 16, L"%ld", serial);
  // Back to the bare prefix; the reserved capacity stays.
  path_.resize(prefixLength_);
  path_ += digits;
  ::ResetEvent(layer_.event.get());
  ::ResetEvent(direct_.event.get());
  // After the resets and before the file exists: set later, it could miss a quick report, and an
  // event left set from the previous change would end the wait early.
  expected_ = serial;
  // The creation itself is part of both latencies.
  int64_t start = NowNs();
  base::UniqueHandle file(::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  // Closed before the deletion below, which the unshared handle would block.
  file.reset();
  bool seen = waitFor(layer_.event.get()) && waitFor(direct_.event.get());
  expected_ = -1;
  // One unit each, so Median takes the latency as it is. After a timeout these values mean
  // nothing, and the callers drop them.
  layer = {layer_.at - start, 0, 1};
  direct = {direct_.at - start, 0, 1};
  ::DeleteFileW(path_.c_str());
  // Lets both watchers take the removal before the next change comes.
  ::Sleep(10);
  return seen;
}

Row WatchProbe::measure(const Settings &s) {
  BeginOperation("Watcher");
  Row row{"Watcher: change to report", {}, {}, {}, 0, "change"};
  // Each watcher arms itself with its first request: unmeasured changes until both report.
  Block layer, direct;
  bool armed = false;
  for (long i = 0; i < 20 && !armed; ++i)
    armed = change(kWarmupSerial + i, layer, direct);
  if (!Unit(armed))
    return row;
  std::vector<Block> layerTimes, directTimes;
  // Reserved before counting starts, so that push_back does not add allocations of the probe's
  // own.
  layerTimes.reserve(s.watchChanges);
  directTimes.reserve(s.watchChanges);
  CountEveryThread();
  uint64_t before = Allocations();
  for (long i = 0; i < s.watchChanges; ++i) {
    if (Unit(change(i, layer, direct))) {
      layerTimes.push_back(layer);
      directTimes.push_back(direct);
    }
  }
  // Read before the counting goes back to one thread. 120 allocations over 60 changes come out as
  // 2 per change.
  uint64_t made = Allocations() - before;
  CountThisThreadOnly();
  row.direct = Median(directTimes);
  row.object = Median(layerTimes);
  // Per change, all threads: that is the mirror's watcher, as the probe allocates nothing.
  row.object.allocations = double(made) / s.watchChanges;
  row.direct.allocations = -1;
  return row;
}

} // namespace parlin::bench
