#include "fusehost/fuse_host.h"
#include "mirror/open_flags.h"
#include "standin_controller.h"
#include "test_env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

namespace parlin::fusehost {
namespace {

namespace pt = parlin::testing;

// The layer's numbering (C run-time), as it reaches the host, and what the mirror then opens.
TEST(FuseHostOpenFlags, LayerNumberingBecomesTheMirrorsAtTheBoundary) {
  constexpr uint32_t R = GENERIC_READ, W = GENERIC_WRITE, A = FILE_APPEND_DATA;
  struct Case {
    int layer;
    int ours;
    fs::OpenPlan plan;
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
    fs::OpenPlan want = c.plan;
    want.access |= FILE_READ_ATTRIBUTES; // every handle can be described through itself
    EXPECT_EQ(fs::planOpen(got), want) << std::hex << "layer 0x" << c.layer;
  }
}

// This process loads no layer but the one without fsp_fuse_notify, so whatever the mount
// state, no notification can be delivered; Notify must say so instead of touching a missing
// entry point or instance.
TEST(FuseHostNotify, RefusedWhenNothingCanDeliverIt) {
  FuseFileSystem fs;
  FuseHost host(fs);
  const std::string path = "/a", none;
  const SourceChange added{path, ChangeAction::kAdded, EntryKind::kFile};
  EXPECT_FALSE(host.Notify(added)) << "before init";
  EXPECT_FALSE(host.Notify({none, ChangeAction::kAdded, EntryKind::kFile})) << "empty path";

  alignas(16) char instance[64] = {};
  host.mounted(reinterpret_cast<abi::fuse *>(instance), false);
  EXPECT_FALSE(host.Notify(added)) << "layer without fsp_fuse_notify";
  host.unmounted();
  EXPECT_FALSE(host.Notify(added)) << "after destroy";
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

// The stand-in layer loaded into this process, as FuseHost::Load finds it by its name; the
// variant without fsp_fuse_notify, which the test above relies on.
bool loadStandin() {
  static HMODULE module = ::LoadLibraryW(pt::StandinDll(pt::Layer::kNoNotify).c_str());
  return module && !FuseHost::Load();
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
