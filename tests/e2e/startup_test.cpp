// parlin.exe start-up end to end: command line, messages, exit statuses, loading the layer
// and what the layer receives, with the stand-in layer in WinFsp's place.
#include "parlin_process.h"
#include "protocol/codec.h"
#include "standin_controller.h"
#include "test_env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace pt = parlin::testing;
namespace protocol = parlin::protocol;
using namespace std::chrono_literals;
using pt::Layer;
using pt::QuoteArgument;
using pt::Utf8;

// Comes after "用法: " and the program name. Standard error is compared whole, final newline
// included, so any extra line fails the test.
const std::string kUsageTail = " <源目录> <挂载点> [FUSE选项...]\n";

// Quotes each argument by itself before joining with one space, so spaces inside an argument do
// not split it. The program name is not part of the result: callers pass it to Start or put their
// own first word in front.
std::wstring Args(std::initializer_list<std::wstring> args) {
  std::wstring line;
  for (const auto &a : args)
    line += (line.empty() ? L"" : L" ") + QuoteArgument(a);
  return line;
}

// Lists the arguments the layer must get, in order: program, mount point, the options parlin adds
// itself, then the user's. A user's "-o uid=5" is therefore expected after the built-in "uid=-1",
// not in its place.
std::vector<std::string> ExpectedArgv(const std::string &program, const std::string &mountPoint,
                                      std::vector<std::string> user = {}) {
  std::vector<std::string> argv = {program, mountPoint, "-f", "-o", "uid=-1", "-o", "gid=-1"};
  argv.insert(argv.end(), user.begin(), user.end());
  return argv;
}

// One parlin.exe run against its own controller.
struct Session {
  // In the initializer, `layer` is the parameter, which names the kind of layer to offer, and not
  // the controller member of the same name.
  explicit Session(Layer layer) : process(layer) {}
  // The full path as UTF-8, which is what parlin reports as its name when the command line begins
  // with the executable's path.
  std::string program() const { return Utf8(process.exe().wstring()); }

  // Declared before the process, so it is constructed first and destroyed last: the controller
  // outlives the process object that runs against it.
  pt::StandinController layer;
  pt::ParlinProcess process;
};

// Runs parlin to its end without mounting; `connected` tells whether it reached the layer.
struct Outcome {
  pt::ExitResult exit;
  bool connected = false;
  std::string program;
};

// Uses EXPECT and not ASSERT for the start because a function that returns a value cannot use
// gtest's fatal assertions; a failed start is recorded and the helper goes on.
Outcome RunUnmounted(Layer layer, const std::wstring &args, const fs::path &cwd = {}) {
  Session s(layer);
  EXPECT_TRUE(s.process.Start(args, s.layer.Environment(), cwd));
  Outcome o{s.process.Wait(), false, s.program()};
  // The process has already ended here, so a connection it made is already waiting and no time
  // needs to be allowed for one.
  o.connected = s.layer.Accept(0ms);
  return o;
}

// gtest builds a new fixture for each test, so each starts with its own source tree.
// MountAndUnmount leaves what the layer saw in main_ and want_ for the test to examine.
class StartupTest : public ::testing::Test {
protected:
  // Gives the tests one existing non-folder to refuse as a source and a nested folder for relative
  // paths.
  void SetUp() override {
    pt::WriteFile(src_ / "file.txt", "x");
    fs::create_directories(src_ / "sub" / "dir");
  }

  // Starts parlin, mounts with the given capabilities, unmounts; the status must be 0 and
  // nothing may be written.
  void MountAndUnmount(Session &s, const std::wstring &args, const fs::path &cwd = {},
                       uint32_t capable = pt::kDefaultCapable) {
    // A failed ASSERT returns from this helper only, not from the calling test, so callers check
    // main_ before they dereference it.
    ASSERT_TRUE(s.process.Start(args, s.layer.Environment(), cwd));
    ASSERT_TRUE(s.layer.Accept());
    // The start-up record is taken before mounting, since it describes the call that parlin makes
    // to enter the layer.
    main_ = s.layer.WaitMain();
    ASSERT_TRUE(main_);
    want_ = s.layer.Mount(capable);
    ASSERT_TRUE(want_);
    ASSERT_TRUE(s.layer.Unmount());
    // The layer must have been told to unmount by now, because a mounted parlin keeps running and
    // this waits for its end.
    pt::ExitResult r = s.process.Wait();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(s.layer.errors().empty());
  }

  pt::TempDir src_;
  std::optional<pt::MainInfo> main_;
  // Optional because 0 is a valid answer, expected when no capability is offered; testing it
  // checks that an answer came, not that it is non-zero.
  std::optional<uint32_t> want_;
};

// The name in the usage text is the first word with its quotes removed: "C:\some dir\p.exe" in
// quotes gives C:\some dir\p.exe. The quoted "only one" after it counts as a single argument, so
// the usage is still printed.
TEST_F(StartupTest, FewerThanTwoArgumentsPrintUsageWithTheFirstWordAsTyped) {
  struct Case {
    std::wstring first; // empty: the executable's path in quotes
    std::wstring rest;
    std::string program; // empty: the executable's path
    Layer layer;
  } cases[] = {
      {L"", L"", "", Layer::kFull},
      {L"", L"only", "", Layer::kFull},
      {L"parlin", L"", "parlin", Layer::kFull},
      {L"\"C:\\some dir\\p.exe\"", L"\"only one\"", "C:\\some dir\\p.exe", Layer::kFull},
      {L"程序", L"", "程序", Layer::kFull},
      // The layer is loaded only after the command line has been checked.
      {L"", L"only", "", Layer::kNone},
  };
  for (const Case &c : cases) {
    Session s(c.layer);
    std::wstring line = c.first.empty() ? s.process.QuotedExe() : c.first;
    if (!c.rest.empty())
      line += L" " + c.rest;
    // StartCommandLine is used instead of Start so that the first word can differ from the path of
    // the executable that runs.
    ASSERT_TRUE(s.process.StartCommandLine(line, s.layer.Environment()));
    pt::ExitResult r = s.process.Wait();
    std::string program = c.program.empty() ? s.program() : c.program;
    EXPECT_EQ(r.err, "用法: " + program + kUsageTail) << Utf8(line);
    EXPECT_EQ(r.code, 1u) << Utf8(line);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(s.layer.Accept(0ms)) << Utf8(line);
  }
}

// The message must show the path resolved against the working directory and normalized:
// sub\..\nothere becomes nothere under the source tree, and sub/dir/none/ loses its last slash and
// gets backslashes. A path that exists but is a file is refused as well.
TEST_F(StartupTest, UnusableSourceNamesTheAbsolutePath) {
  struct Case {
    std::wstring source;
    fs::path absolute;
    Layer layer;
  } cases[] = {
      {(src_ / "missing").wstring(), src_ / "missing", Layer::kFull},
      {(src_ / "file.txt").wstring(), src_ / "file.txt", Layer::kFull},
      {L"missing", src_ / "missing", Layer::kFull},
      {L"sub\\..\\nothere", src_ / "nothere", Layer::kFull},
      {L"sub/dir/none/", src_ / "sub" / "dir" / "none", Layer::kFull},
      {L".\\file.txt", src_ / "file.txt", Layer::kFull},
      {L"不存在", src_ / L"不存在", Layer::kFull},
      // Empty is no folder: it must not mirror the current one.
      {L"", {}, Layer::kFull},
      // The source is checked before the layer is loaded.
      {L"missing", src_ / "missing", Layer::kNone},
  };
  for (const Case &c : cases) {
    // The tree itself is the working directory, so the relative sources resolve inside it. With no
    // layer available, status 1 rather than 2 shows that the source was judged first.
    Outcome o = RunUnmounted(c.layer, Args({c.source, L"X:"}), src_.path());
    EXPECT_EQ(o.exit.err, "无效的源目录: " + Utf8(c.absolute.wstring()) + "\n") << Utf8(c.source);
    EXPECT_EQ(o.exit.code, 1u) << Utf8(c.source);
    EXPECT_EQ(o.exit.out, "");
    EXPECT_FALSE(o.connected);
  }
}

// Here ".." from the sub folder leads back to the tree's root, and a trailing slash does no harm.
TEST_F(StartupTest, RelativeAndNonAsciiSourcesMount) {
  fs::create_directories(src_ / L"源目录");
  struct Case {
    std::wstring source;
    fs::path cwd;
  } cases[] = {
      {L"..", src_ / "sub"},
      {L"sub\\dir", src_.path()},
      {L"sub/dir/", src_.path()},
      {(src_ / L"源目录").wstring(), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Utf8(c.source));
    Session s(Layer::kFull);
    MountAndUnmount(s, Args({c.source, L"X:"}), c.cwd);
  }
}

// Path-like mount points are normalized: "D:/mnt/" becomes D:\mnt, D:\a\..\b\. becomes D:\b, and a
// drive loses its slash. "*" and \\.\X: must pass unchanged, and an empty mount point arrives as
// ".".
TEST_F(StartupTest, LayerReceivesProgramMountPointForegroundAndOptions) {
  struct Case {
    std::wstring mountPoint;
    std::string expected;
    std::vector<std::wstring> options;
  } cases[] = {
      {L"X:", "X:", {}},
      {L"X:\\", "X:", {}},
      {L"X:/", "X:", {}},
      {L"D:/mnt/", "D:\\mnt", {}},
      {L"D:\\a\\..\\b\\.", "D:\\b", {}},
      {L"*", "*", {}},
      {L"\\\\.\\X:", "\\\\.\\X:", {}},
      {L"", ".", {}},
      {L"D:\\挂载点", Utf8(L"D:\\挂载点"), {}},
      {L"X:", "X:", {L"-o", L"ro", L"--debug", L"a b", L"-o", L"uid=5", L"", L"选项"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Utf8(c.mountPoint));
    std::wstring args = Args({src_.path().wstring(), c.mountPoint});
    std::vector<std::string> user;
    // Each option goes quoted onto the command line and unquoted, as UTF-8, into the expected
    // list, so the empty option must arrive as an empty argument and not vanish.
    for (const auto &o : c.options) {
      args += L" " + QuoteArgument(o);
      user.push_back(Utf8(o));
    }
    Session s(Layer::kFull);
    MountAndUnmount(s, args);
    ASSERT_TRUE(main_);
    // In the last case this compares 15 entries: seven from the program name to "gid=-1", then the
    // user's eight, unchanged and in order.
    EXPECT_EQ(main_->argv, ExpectedArgv(s.program(), c.expected, user));
  }
}

TEST_F(StartupTest, LayerReceivesTheProgramNameAsTyped) {
  Session s(Layer::kFull);
  // The bare word is not the executable's path, so the name the layer receives has to come from
  // the command line.
  std::wstring line = L"parlin " + Args({src_.path().wstring(), L"Y:"});
  ASSERT_TRUE(s.process.StartCommandLine(line, s.layer.Environment()));
  ASSERT_TRUE(s.layer.Accept());
  auto main = s.layer.WaitMain();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->argv, ExpectedArgv("parlin", "Y:"));
  // Ends the layer's call with result 0 without any mount; parlin must turn that into status 0,
  // just as non-zero results become status 1.
  ASSERT_TRUE(s.layer.Send("fail 0"));
  EXPECT_EQ(s.process.Wait().code, 0u);
}

// Wanted capabilities must stay within those offered. Offering 0x20C00000 (extended stat,
// read-only, case-insensitive) must yield 0x20800000: the read-only bit is dropped although it was
// on offer.
TEST_F(StartupTest, EnvironmentRecordAndWantedCapabilities) {
  constexpr uint32_t kReaddirPlus = 0x200000, kReadOnly = 0x400000, kStatEx = 0x800000,
                     kDeleteAccess = 0x1000000, kCaseInsensitive = 0x20000000;
  struct Case {
    uint32_t capable;
    uint32_t want;
  } cases[] = {
      {pt::kDefaultCapable, kStatEx | kReaddirPlus | kDeleteAccess | kCaseInsensitive},
      {0, 0},
      {kStatEx | kReadOnly | kCaseInsensitive, kStatEx | kCaseInsensitive},
      {kReaddirPlus, kReaddirPlus},
      {kCaseInsensitive, kCaseInsensitive},
      {kDeleteAccess | kStatEx, kDeleteAccess | kStatEx},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(protocol::Hex(c.capable));
    Session s(Layer::kFull);
    MountAndUnmount(s, Args({src_.path().wstring(), L"X:"}), {}, c.capable);
    ASSERT_TRUE(main_ && want_);
    EXPECT_EQ(*want_, c.want);
    auto &k = main_->keys;
    EXPECT_EQ(k["opsize"], "464");
    EXPECT_EQ(k["env"], "0x57");
    EXPECT_EQ(k["memalloc"], "set");
    EXPECT_EQ(k["memfree"], "set");
    EXPECT_EQ(k["daemonize"], "0");
    EXPECT_EQ(k["set_signal_handlers"], "0");
    EXPECT_EQ(k["conv_to_win_path"], "null");
    EXPECT_EQ(k["winpid_to_pid"], "null");
    EXPECT_EQ(k["reserved"], "null");
    EXPECT_EQ(k["opflags"], "0x0");
  }
}

TEST_F(StartupTest, OperationsTableLeavesUnusedSlotsNull) {
  Session s(Layer::kFull);
  MountAndUnmount(s, Args({src_.path().wstring(), L"X:"}));
  ASSERT_TRUE(main_);
  // Bit n tells whether slot n of the table is filled. An unreadable number becomes 0, which then
  // fails the checks of the used slots. Slots in neither list, such as 38, are not checked.
  uint64_t slots = protocol::ParseNumber(main_->keys["slots"]).value_or(0);
  // getdir, utime, lock, bmap, ioctl..fallocate, reserved01..setbkuptime, setattr_x, fsetattr_x
  for (int unused : {1, 13, 35, 37, 39, 40, 41, 42, 43, 44, 46, 47, 48, 49, 50, 51, 52, 56, 57})
    EXPECT_EQ(slots >> unused & 1, 0u) << "slot " << unused;
  // getattr, init, destroy, getpath, setchgtime, setcrtime, chflags
  for (int used : {0, 29, 30, 45, 53, 54, 55})
    EXPECT_EQ(slots >> used & 1, 1u) << "slot " << used;
}

// Stays mounted while it makes the calls itself, so it cannot use MountAndUnmount. The expected -2
// is ENOENT, negated as FUSE operations return errors.
TEST_F(StartupTest, HostAnswersTheExtensionCalls) {
  Session s(Layer::kFull);
  ASSERT_TRUE(s.process.Start(Args({src_.path().wstring(), L"X:"}), s.layer.Environment()));
  ASSERT_TRUE(s.layer.Accept());
  ASSERT_TRUE(s.layer.WaitMain());
  ASSERT_TRUE(s.layer.Mount());
  struct Case {
    const char *request;
    const char *reply; // rc and outputs
  } cases[] = {
      {"setchgtime / 1.000000000", "0"},
      {"setcrtime /file.txt 1.000000000", "0"},
      {"chflags /file.txt 0x8000", "0"},
      // Failures reach the layer instead of passing for success.
      {"setchgtime /missing 1.000000000", "-2"},
      {"setcrtime /missing 1.000000000", "-2"},
      {"chflags /missing 0x8000", "-2"},
  };
  for (const Case &c : cases) {
    auto reply = s.layer.Call(c.request);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->rc, c.reply) << c.request;
    for (const auto &f : reply->fields)
      EXPECT_NE(f, "overrun") << c.request;
  }
  // Looks at the real file in the source tree, since a reply of 0 alone would not show that the
  // flag 0x8000 had become the hidden attribute.
  EXPECT_NE(::GetFileAttributesW((src_ / "file.txt").wstring().c_str()) & FILE_ATTRIBUTE_HIDDEN,
            0u);
  ASSERT_TRUE(s.layer.Unmount());
  EXPECT_EQ(s.process.Wait().code, 0u);
}

// The layer's own questions before it creates its volume: a refusal of statfs or of the root
// would end the mount before it began.
TEST_F(StartupTest, AnswersTheLayersStartupQuestions) {
  // The probes ran during the mount and parlin has ended by the time they are looked up, hence the
  // zero wait. For getxattr the expected answer is -40, ENOSYS in the numbering of the Windows C
  // runtime.
  Session s(Layer::kFull);
  MountAndUnmount(s, Args({src_.path().wstring(), L"X:"}));
  for (const char *event : {"! probe statfs / 0", "! probe getattr / 0", "! probe readlink / ",
                            "! probe getattr /. 0", "! probe getxattr / -40", "! volume deleted"})
    EXPECT_TRUE(s.layer.WaitEvent(event, 0ms)) << event;
}

// The layer's main call returns here without an unmount request; destroy must still be called, and
// the exit must be silent.
TEST_F(StartupTest, ReturnWhileMountedEndsWithStatusZero) {
  Session s(Layer::kFull);
  ASSERT_TRUE(s.process.Start(Args({src_.path().wstring(), L"X:"}), s.layer.Environment()));
  ASSERT_TRUE(s.layer.Accept());
  ASSERT_TRUE(s.layer.Mount());
  ASSERT_TRUE(s.layer.Send("return"));
  ASSERT_TRUE(s.layer.WaitEvent("! destroy"));
  pt::ExitResult r = s.process.Wait();
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

// Each non-zero result gives status 1, whatever its value or sign. A result of 2 must not be
// passed through, because status 2 stands for a layer that could not be loaded.
TEST_F(StartupTest, FailedMountPrintsOneLineAndStatusOne) {
  for (const char *rc : {"1", "-1", "2"}) {
    Session s(Layer::kFull);
    ASSERT_TRUE(s.process.Start(Args({src_.path().wstring(), L"X:"}), s.layer.Environment()));
    ASSERT_TRUE(s.layer.Accept());
    ASSERT_TRUE(s.layer.WaitMain());
    ASSERT_TRUE(s.layer.Send(std::string("fail ") + rc));
    pt::ExitResult r = s.process.Wait();
    EXPECT_EQ(r.err, "无法完成挂载\n") << rc;
    EXPECT_EQ(r.code, 1u) << rc;
    EXPECT_EQ(r.out, "");
  }
}

// Tells apart a library that is not found from one that lacks a required procedure; the message
// names the file or the procedure.
TEST_F(StartupTest, LayerThatCannotBeLoadedGivesStatusTwo) {
  struct Case {
    Layer layer;
    std::string err;
  } cases[] = {
      {Layer::kNone, "无法加载 WinFsp: 找不到 winfsp-x64.dll\n"},
      {Layer::kNoParse, "无法加载 WinFsp: 缺少过程 fsp_fuse_opt_parse\n"},
  };
  for (const Case &c : cases) {
    if (c.layer == Layer::kNone && pt::InstalledLayerDir())
      continue; // a WinFsp installed on this machine would be found
    Outcome o = RunUnmounted(c.layer, Args({src_.path().wstring(), L"X:"}));
    EXPECT_EQ(o.exit.err, c.err);
    EXPECT_EQ(o.exit.code, 2u);
    EXPECT_EQ(o.exit.out, "");
    EXPECT_FALSE(o.connected);
  }
}

// Notification is optional, unlike fsp_fuse_opt_parse, whose absence ends the start with status 2.
// MountAndUnmount also requires empty output, so parlin must not complain about the gap.
TEST_F(StartupTest, LayerWithoutNotifyStillMounts) {
  Session s(Layer::kNoNotify);
  MountAndUnmount(s, Args({src_.path().wstring(), L"X:"}));
}

TEST_F(StartupTest, LayerFoundThroughTheRegistry) {
  // Imitates an installation: the library sits in a bin folder beneath the directory that the
  // InstallDir value names.
  pt::TempDir wf;
  fs::create_directories(wf / "bin");
  fs::copy_file(pt::StandinDll(Layer::kFull), wf / "bin" / "winfsp-x64.dll");
  pt::TempDir empty;
  struct Case {
    std::wstring installDir;
    bool mounts;
  } cases[] = {
      {wf.path().wstring(), true},
      {wf.path().wstring() + L"\\", true},
      {empty.path().wstring(), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Utf8(c.installDir));
    // Lives for one pass of the loop, so the value is set before parlin starts and stays for its
    // whole run. The directory must work with or without a trailing backslash.
    pt::InstallDirGuard guard(c.installDir);
    if (!guard.ok())
      GTEST_SKIP() << "cannot set InstallDir (no administrator rights)";
    if (c.mounts) {
      // No layer is supplied to the process itself, so a successful mount shows that the copy
      // under InstallDir was used.
      Session s(Layer::kNone);
      MountAndUnmount(s, Args({src_.path().wstring(), L"X:"}));
    } else {
      // An InstallDir without the library must end like a missing installation, with the same
      // message and status.
      Outcome o = RunUnmounted(Layer::kNone, Args({src_.path().wstring(), L"X:"}));
      EXPECT_EQ(o.exit.code, 2u);
      EXPECT_EQ(o.exit.err, "无法加载 WinFsp: 找不到 winfsp-x64.dll\n");
    }
  }
}

} // namespace
