#include "fusehost/fuse_host.h"
#include "fusehost/layer_library.h"
#include "fusehost/notify_gate.h"
#include "fusehost/operations.h"
#include "mirror/open_flags.h"
#include "standin_controller.h"
#include "test_env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace parlin::fusehost {
namespace {

namespace pt = parlin::testing;

// The layer's numbering (C run-time), as it reaches the host, and what the mirror then opens.
TEST(FuseHostOpenFlags, LayerNumberingBecomesTheMirrorsAtTheBoundary) {
  constexpr uint32_t R = GENERIC_READ, W = GENERIC_WRITE, A = FILE_APPEND_DATA;
  struct Case {
    int layer;
    int ours;
    mirror::OpenPlan plan;
  } cases[] = {
      {0x0, kORdonly, {R, OPEN_EXISTING, false}},
      {0x1, kOWronly, {W, OPEN_EXISTING, false}},
      {0x2, kORdwr, {R | W, OPEN_EXISTING, false}},
      // create: O_CREAT|O_EXCL|O_RDWR, never "append, create or empty"
      {0x502, kORdwr | kOCreat | kOExcl, {R | W, CREATE_NEW, false}},
      {0x9, kOWronly | kOAppend, {A, OPEN_EXISTING, false}},
      {0x8, kORdonly | kOAppend, {R | A, OPEN_EXISTING, false}},
      {0x201, kOWronly | kOTrunc, {W, OPEN_EXISTING, true}},
      {0x301, kOWronly | kOCreat | kOTrunc, {W, CREATE_ALWAYS, false}},
      {0x102, kORdwr | kOCreat, {R | W, OPEN_ALWAYS, false}},
      {0x400, kORdonly | kOExcl, {R, OPEN_EXISTING, false}},
      // The Linux bits the layer never sends: O_CREAT 0x40, O_EXCL 0x80 and O_APPEND 0x400
      // must not pass as anything but what the C run-time says they are.
      {0x40 | 0x80, kORdonly, {R, OPEN_EXISTING, false}},
      {0x8000 | 0x10000, kORdonly, {R, OPEN_EXISTING, false}},
      {0x3, 0x3, {0, OPEN_EXISTING, false}},
  };
  for (const Case &c : cases) {
    const int got = openFlagsFromLayer(c.layer);
    EXPECT_EQ(got, c.ours) << std::hex << "layer 0x" << c.layer;
    mirror::OpenPlan want = c.plan;
    want.access |= FILE_READ_ATTRIBUTES; // every handle can be described through itself
    EXPECT_EQ(mirror::planOpen(got), want) << std::hex << "layer 0x" << c.layer;
  }
}

// This process loads no layer but the one without fsp_fuse_notify, so no notification can be
// delivered; Notify must say so instead of touching a missing entry point or instance.
TEST(FuseHostNotify, RefusedWhenNothingCanDeliverIt) {
  FuseFileSystem fs;
  FuseHost host(fs);
  const std::string path = "/a", none;
  EXPECT_FALSE(host.Notify({path, ChangeAction::kAdded, EntryKind::kFile})) << "not mounted";
  EXPECT_FALSE(host.Notify({none, ChangeAction::kAdded, EntryKind::kFile})) << "empty path";
}

// The gate opens only at the first operation on a thread other than init's, once an instance
// exists, and a stop closes it for good, even one that comes before it opened.
TEST(NotifyGate, OpenFromTheFirstDispatchedOperationUntilAStop) {
  enum Step { kInit, kOpOnInitThread, kOpOnOtherThread, kStop, kEnd };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    bool delivers;
  } cases[] = {
      {"before init", {}, false},
      {"operation before init", {kOpOnOtherThread}, false},
      {"init only", {kInit}, false},
      {"init's own probe", {kInit, kOpOnInitThread}, false},
      {"dispatched operation", {kInit, kOpOnInitThread, kOpOnOtherThread}, true},
      {"operation before init, then one after", {kOpOnOtherThread, kInit, kOpOnOtherThread}, true},
      {"stopped", {kInit, kOpOnOtherThread, kStop}, false},
      {"stopped during the probe", {kInit, kStop, kOpOnOtherThread}, false},
      {"ended", {kInit, kOpOnOtherThread, kEnd}, false},
  };
  alignas(16) char instance[64] = {};
  auto *const fuse = reinterpret_cast<abi::fuse *>(instance);
  for (const Case &c : cases) {
    NotifyGate gate;
    auto operation = [&gate] {
      if (gate.wouldOpen())
        gate.open();
    };
    for (Step step : c.steps) {
      if (step == kInit)
        gate.mounted(fuse);
      else if (step == kOpOnInitThread)
        operation();
      else if (step == kOpOnOtherThread)
        std::thread(operation).join();
      else if (step == kStop)
        gate.close();
      else
        gate.unmounted();
    }
    abi::fuse *seen = nullptr;
    const bool delivered = gate.whileOpen([&](abi::fuse *f) {
      seen = f;
      return true;
    });
    EXPECT_EQ(delivered, c.delivers) << c.name;
    EXPECT_EQ(seen, c.delivers ? fuse : nullptr) << c.name;
  }
}

// Serves a root folder, so that the layer's start-up probes would let the mount go on; its
// Init may throw.
class StartingFileSystem : public FuseFileSystem {
public:
  explicit StartingFileSystem(bool initThrows) : initThrows_(initThrows) {}
  void Init() override {
    if (initThrows_)
      throw std::runtime_error("cannot start");
  }
  int Statfs(std::string_view, Statvfs &st) override {
    ++calls;
    st.f_bsize = st.f_frsize = 4096;
    st.f_namemax = 255;
    return 0;
  }
  int Getattr(std::string_view, Stat &st, FileHandle) override {
    ++calls;
    st.st_mode = 0040700;
    st.st_nlink = 1;
    return 0;
  }
  std::atomic<int> calls = 0;

private:
  bool initThrows_;
};

// The stand-in layer loaded into this process, as loadLayer finds it by its name; the
// variant without fsp_fuse_notify, which the test above relies on.
bool loadStandin() {
  static HMODULE module = ::LoadLibraryW(pt::StandinDll(pt::Layer::kNoNotify).c_str());
  return module && !loadLayer();
}

// A file system whose Init throws has not started: the mount must fail as one the layer could
// not make, without the file system being asked anything, and not be served.
TEST(FuseHostMount, AFileSystemThatDoesNotStartIsNotMounted) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(loadStandin());
  for (bool initThrows : {false, true}) {
    SCOPED_TRACE(initThrows ? "Init throws" : "Init returns");
    pt::StandinController layer;
    ASSERT_TRUE(layer.ready());
    layer.Export();
    StartingFileSystem fs(initThrows);
    FuseHost host(fs);
    std::future<bool> mount = std::async(std::launch::async, [&] {
      const std::string options[] = {"-o", "uid=-1"};
      return host.Mount("parlin", "X:", options);
    });
    ASSERT_TRUE(layer.Accept());
    ASSERT_TRUE(layer.WaitMain());
    ASSERT_TRUE(layer.Send("mount"));
    bool aborted = layer.WaitEvent("! abort", 3s).has_value();
    if (!aborted) {
      EXPECT_TRUE(layer.Unmount());
    }
    ASSERT_EQ(mount.wait_for(pt::kWait), std::future_status::ready);
    EXPECT_EQ(aborted, initThrows);
    EXPECT_EQ(mount.get(), !initThrows);
    if (initThrows) {
      EXPECT_EQ(fs.calls, 0);
    }
    pt::StandinController::Unexport();
  }
}

} // namespace
} // namespace parlin::fusehost
