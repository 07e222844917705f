// parlin-bridge: serves a Linux FUSE mount with the real parlin.exe under Wine. The stand-in
// layer beside parlin.exe opens the bridge's channel, through which the bridge forwards every
// kernel request to it (protocol/PROTOCOL.md) and turns parlin's change notifications into
// cache invalidations.
#include "fifo.h"
#include "forward.h"
#include "fuse_api.h"
#include "handshake.h"
#include "invalidator.h"
#include "link.h"
#include "mount_point.h"
#include "process.h"
#include "protocol/codec.h"
#include "request_stats.h"
#include "unique_fd.h"
#include "wire.h"

#include <malloc.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace parlin::bridge;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A new Wine prefix is made on first use, which takes a while.
constexpr auto kConnectWait = 180s;
constexpr auto kInitWait = 60s;
constexpr auto kDestroyWait = 60s;
constexpr auto kExitWait = 30s;
constexpr auto kInvalidatorPatience = 2000ms;
constexpr unsigned kMaxThreads = 16;
// The stand-in mounts nothing, so any mount point it accepts will do.
constexpr const char *kLayerMountPoint = "P:";

void Say(const std::string &line) { std::cerr << "parlin-bridge: " << line << std::endl; }

volatile sig_atomic_t gStopRequested = 0;
std::atomic<fuse_session *> gSession{nullptr};

// Ctrl-C, SIGTERM and SIGHUP end the mount in order, at any stage.
void OnStopSignal(int) {
  gStopRequested = 1;
  if (fuse_session *se = gSession.load())
    fuse_session_exit(se);
}

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    sigaction(sig, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
}

struct Args {
  std::string parlin;
  std::string layer;
  std::string wine = "wine64";
  std::string prefix;
  std::string source;
  std::string mountPoint;
  std::vector<std::string> options;
};

constexpr const char *kUsage =
    "usage: parlin-bridge --parlin EXE --layer DLL [--wine WINE64] [--wineprefix DIR] "
    "SRC MNT [FUSE options...]";

std::optional<Args> ParseArgs(int argc, char **argv) {
  Args a;
  if (const char *prefix = std::getenv("WINEPREFIX"))
    a.prefix = prefix;
  int i = 1;
  for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--parlin")
      a.parlin = value;
    else if (flag == "--layer")
      a.layer = value;
    else if (flag == "--wine")
      a.wine = value;
    else if (flag == "--wineprefix")
      a.prefix = value;
    else
      return std::nullopt;
  }
  if (argc - i < 2 || a.parlin.empty() || a.layer.empty() || a.prefix.empty())
    return std::nullopt;
  a.source = argv[i];
  a.mountPoint = argv[i + 1];
  a.options.assign(argv + i + 2, argv + argc);
  return a;
}

// The layer's first frame, which must present the child's token, or nothing once the child
// has ended, time is up or the user asked to stop.
bool AwaitHello(Link &link, ChildProcess &child, const std::string &token) {
  auto start = Clock::now(), deadline = start + kConnectWait;
  auto nextNote = start + 10s; // a loaded machine or a new prefix can take that long
  while (!gStopRequested && !link.Ended() && Clock::now() < deadline) {
    if (Clock::now() >= nextNote) {
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
      Say("parlin.exe is still starting under Wine (" + std::to_string(waited.count()) + " s)");
      nextNote += 20s;
    }
    if (auto header = link.ReadHeader(Clock::now() + 200ms))
      return IsHello(*header, token);
    if (child.Wait(Clock::now()))
      break;
  }
  return false;
}

// Before the reader thread runs: the next header that starts with `prefix`, other events
// skipped; nothing when the channel ends, time is up or the user asked to stop.
std::optional<std::string> AwaitLine(Link &link, std::string_view prefix,
                                     std::chrono::seconds patience) {
  auto deadline = Clock::now() + patience;
  while (!gStopRequested && !link.Ended() && Clock::now() < deadline) {
    auto line = link.ReadHeader(std::min(deadline, Clock::now() + 250ms));
    if (line && line->starts_with(prefix))
      return line;
  }
  return std::nullopt;
}

bool HasUtf8Locale() {
  for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char *value = std::getenv(name);
    if (value && *value) {
      std::string v(value);
      for (char &c : v)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
    }
  }
  return false;
}

SpawnPlan PlanParlin(const Args &a, const fs::path &exe, const Fifos &fifos,
                     const std::string &token) {
  SpawnPlan plan;
  plan.argv = {a.wine, exe.string(), WindowsPathOf(a.source), kLayerMountPoint};
  plan.argv.insert(plan.argv.end(), a.options.begin(), a.options.end());
  plan.env = {"WINEPREFIX=" + a.prefix, "WINEDEBUG=-all",
              "PARLIN_STANDIN_TO_LAYER=" + WindowsPathOf(fifos.toLayer.string()),
              "PARLIN_STANDIN_FROM_LAYER=" + WindowsPathOf(fifos.fromLayer.string()),
              "PARLIN_STANDIN_TOKEN=" + token};
  // Wine turns parlin's wide-character messages into the locale's bytes.
  if (!HasUtf8Locale())
    plan.env.push_back("LC_ALL=C.UTF-8");
  return plan;
}

// A folder with parlin.exe and the stand-in layer side by side, where Wine's DLL search
// finds the layer first.
std::optional<TempDir> StageProgram(const Args &a, std::string &error) {
  auto dir = TempDir::Make(error);
  if (!dir)
    return std::nullopt;
  std::error_code ec;
  fs::copy_file(a.parlin, dir->path() / "parlin.exe", ec);
  if (!ec)
    fs::copy_file(a.layer, dir->path() / "winfsp-x64.dll", ec);
  if (ec) {
    error = "cannot copy parlin.exe and its layer: " + ec.message();
    return std::nullopt;
  }
  return dir;
}

std::string Which(const std::string &program) {
  if (program.find('/') != std::string::npos)
    return program;
  const char *path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return program;
}

// libfuse's argument vector, freed with it.
class FuseArgs {
public:
  explicit FuseArgs(const std::vector<std::string> &words) {
    for (const std::string &w : words)
      fuse_opt_add_arg(&args_, w.c_str());
  }
  FuseArgs(const FuseArgs &) = delete;
  FuseArgs &operator=(const FuseArgs &) = delete;
  ~FuseArgs() { fuse_opt_free_args(&args_); }
  fuse_args *get() { return &args_; }

private:
  fuse_args args_ = FUSE_ARGS_INIT(0, nullptr);
};

struct FuseDeleter {
  void operator()(fuse *f) const { fuse_destroy(f); }
};
using FusePtr = std::unique_ptr<fuse, FuseDeleter>;

// What the link's reader thread reports to the rest of the bridge.
class Events {
public:
  void OnLine(std::string_view line) {
    if (line.starts_with("! notify ")) {
      auto fields = parlin::protocol::Split(line);
      auto path = fields.size() == 4 ? parlin::protocol::Decode(fields[2]) : std::nullopt;
      auto mask = fields.size() == 4 ? parlin::protocol::ParseNumber(fields[3]) : std::nullopt;
      if (Invalidator *inv = invalidator_.load(); inv && path)
        inv->Post(*path, mask && RemovesName(*mask));
    } else if (line == "! destroy") {
      std::lock_guard lock(mutex_);
      destroyed_ = true;
      changed_.notify_all();
    } else if (line == "! exit" || line.starts_with("! stop ")) {
      // parlin ends the mount itself; the layer waits for the bridge's "return".
      EndLoop();
    } else if (line.starts_with("! error ")) {
      auto fields = parlin::protocol::Split(line);
      Say("stand-in layer: " + parlin::protocol::Decode(fields.back()).value_or(""));
    }
  }

  // parlin has gone: a running loop is told to end (the signal wakes the main thread).
  void OnLost() {
    {
      std::lock_guard lock(mutex_);
      lost_ = true;
      changed_.notify_all();
    }
    EndLoop();
  }

  void EndLoop() {
    if (looping_) {
      if (fuse_session *se = gSession.load())
        fuse_session_exit(se);
      ::kill(::getpid(), SIGTERM);
    }
  }

  void SetInvalidator(Invalidator *inv) { invalidator_ = inv; }
  void SetLooping(bool on) { looping_ = on; }

  bool Lost() {
    std::lock_guard lock(mutex_);
    return lost_;
  }
  bool Destroyed() {
    std::lock_guard lock(mutex_);
    return destroyed_;
  }
  // True once parlin has called destroy or gone, false at the deadline.
  bool AwaitDestroyOrLoss(std::chrono::seconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [this] { return destroyed_ || lost_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool destroyed_ = false;
  bool lost_ = false;
  std::atomic<bool> looping_{false};
  std::atomic<Invalidator *> invalidator_{nullptr};
};

// Waits for the child to end after the layer has been told to return; kills it at the
// deadline.
Ending Reap(ChildProcess &child, std::chrono::seconds patience) {
  if (auto e = child.Wait(Clock::now() + patience))
    return *e;
  Say("parlin.exe did not end; killed it");
  child.Kill();
  return child.Wait(Clock::time_point::max()).value_or(Ending{1, false});
}

// The end of parlin before any mount: it reports its own failures itself.
int EndBeforeMount(Link &link, ChildProcess &child, const char *command) {
  link.Send(command);
  return Reap(child, kExitWait).code();
}

int RunLoop(fuse *f, bool singleThreaded) {
  if (singleThreaded)
    return fuse_loop(f);
  fuse_loop_config *config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, kMaxThreads);
  int rc = fuse_loop_mt(f, config);
  fuse_loop_cfg_destroy(config);
  return rc;
}

class Bridge {
public:
  explicit Bridge(Args args) : a_(std::move(args)) {}
  int Run();

private:
  int Serve(Link &link, ChildProcess &child, const MainEvent &main);
  int Finish(Link &link, ChildProcess &child, bool mounted);

  Args a_;
  Events events_;
};

int Bridge::Run() {
  RemoveStaleTempDirs();
  std::string error;
  // The staging folder is the bridge's own (mode 0700): the channel's FIFOs go there too.
  auto staged = StageProgram(a_, error);
  auto fifos = staged ? MakeFifos(staged->path(), error) : std::nullopt;
  if (!fifos) {
    Say(error);
    return 1;
  }
  auto token = NewToken();
  if (!token) {
    Say(std::string("cannot make a secret for parlin.exe: ") + std::strerror(errno));
    return 1;
  }
  a_.wine = Which(a_.wine);
  auto child =
      ChildProcess::Spawn(PlanParlin(a_, staged->path() / "parlin.exe", *fifos, *token), error);
  if (!child) {
    Say(error);
    return 1;
  }
  Link link(std::move(fifos->in), UniqueFd());
  bool presented = AwaitHello(link, *child, *token);
  if (!presented || !Connected(*fifos)) {
    // parlin ended before calling the layer: it has said why (a bad source, say), in its
    // own words and with the path as Wine spells it.
    if (auto e = child->Wait(Clock::now())) {
      std::error_code ec;
      if (e->code() == 1 && !fs::is_directory(a_.source, ec))
        std::cerr << "parlin: the source folder "
                  << fs::absolute(a_.source).lexically_normal().string()
                  << " does not exist or is not a folder" << std::endl;
      return e->code();
    }
    if (!gStopRequested)
      Say(presented ? "cannot open the channel to parlin.exe"
                    : "parlin.exe did not call the layer in time, or not with its secret");
    child->Kill();
    return 1;
  }
  link.SetOutput(std::move(fifos->out));
  auto mainLine = AwaitLine(link, "! main ", kInitWait);
  auto main = mainLine ? ParseMainEvent(*mainLine) : std::nullopt;
  if (!main) {
    if (mainLine)
      Say("unexpected first line from the layer: " + *mainLine);
    return EndBeforeMount(link, *child, "fail 1");
  }
  return Serve(link, *child, *main);
}

int Bridge::Serve(Link &link, ChildProcess &child, const MainEvent &main) {
  std::vector<std::string> words;
  if (main.argv.size() > 2)
    words.assign(main.argv.begin() + 2, main.argv.end());
  LayerOptions options = SplitLayerOptions(words, ::getuid(), ::getgid());
  std::string sourceRoot = Resolved(a_.source).value_or(a_.source);
  // parlin's change notifications, and the bridge's refresh of every spelling of a changed
  // name, keep the kernel's caches right; but another hard link to a file is a name neither
  // knows, so the kernel trusts what it holds for a second, as for bindfs. Later words win.
  std::vector<std::string> fuseWords = {
      "parlin-bridge", "-o", FsNameOption(sourceRoot) + ",subtype=parlin,auto_unmount", "-o",
      "entry_timeout=1,attr_timeout=1,negative_timeout=0,auto_cache"};
  // A source on a read-only file system makes a read-only mount, whose every change the kernel
  // refuses with EROFS: Wine reports a removal there as done, and the name stays.
  if (struct statvfs sv{}; ::statvfs(sourceRoot.c_str(), &sv) == 0 && (sv.f_flag & ST_RDONLY))
    fuseWords.insert(fuseWords.end(), {"-o", "ro"});
  fuseWords.insert(fuseWords.end(), options.fuseArgs.begin(), options.fuseArgs.end());

  Spellings spellings;
  Forwarder forwarder(link, {options.owner, (main.opflags & kOpflagUtimeOmitOk) != 0, sourceRoot},
                      spellings);
  fuse_operations ops = Forwarder::Operations();
  FuseArgs args(fuseWords);
  FusePtr f(fuse_new(args.get(), &ops, sizeof ops, &forwarder));
  if (!f) // libfuse has named the option it refused; parlin says that it cannot mount
    return EndBeforeMount(link, child, "fail 1");
  gSession = fuse_get_session(f.get());

  if (gStopRequested || !link.Send("mount") || !AwaitLine(link, "! init ", kInitWait)) {
    gSession = nullptr;
    return Finish(link, child, false);
  }
  link.Start([this](std::string_view line) { events_.OnLine(line); }, [this] { events_.OnLost(); });
  if (fuse_mount(f.get(), a_.mountPoint.c_str()) != 0) {
    Say("cannot mount on " + a_.mountPoint);
    gSession = nullptr;
    Finish(link, child, false);
    return 1;
  }

  // Without it, a name removed in SRC stays in the kernel's cache until the kernel drops it.
  KernelFolders::WatchRequests(fuse_get_session(f.get()));
  std::cout << "mounted " << a_.source << " on " << a_.mountPoint << "; Ctrl-C or fusermount3 -u "
            << a_.mountPoint << " to stop" << std::endl;
  auto invalidator = std::make_unique<Invalidator>(f.get(), spellings);
  events_.SetInvalidator(invalidator.get());
  forwarder.SetInvalidator(invalidator.get());
  events_.SetLooping(true);
  if (!events_.Lost() && !gStopRequested)
    RunLoop(f.get(), options.singleThreaded);
  forwarder.StopHoldingCloses();
  events_.SetLooping(false);
  events_.SetInvalidator(nullptr);
  forwarder.SetInvalidator(nullptr);
  bool invalidatorStopped = invalidator->Stop(kInvalidatorPatience);
  fuse_unmount(f.get());
  int rc = Finish(link, child, true);
  gSession = nullptr;
  if (!invalidatorStopped) {
    // The stuck invalidation still uses both; the process ends right after this.
    (void)invalidator.release();
    (void)f.release();
  }
  return rc;
}

// Tells parlin to unmount and return, unless it has gone; the exit status is parlin's, or
// non-zero with a message when it ended while mounted.
int Bridge::Finish(Link &link, ChildProcess &child, bool mounted) {
  bool lostFirst = events_.Lost();
  if (!lostFirst && !events_.Destroyed() && link.Send("unmount"))
    events_.AwaitDestroyOrLoss(kDestroyWait);
  link.Send("return");
  Ending ending = Reap(child, kExitWait);
  link.Close();
  bool clean = events_.Destroyed() && !ending.signaled && ending.status == 0;
  if (lostFirst && mounted && !clean) {
    Say("parlin.exe ended while " + a_.mountPoint + " was mounted (" + ending.Describe() +
        "); the mount is removed");
    return ending.code() != 0 ? ending.code() : 1;
  }
  return ending.code();
}

} // namespace

int main(int argc, char **argv) {
  auto args = ParseArgs(argc, argv);
  if (!args) {
    std::cerr << kUsage << std::endl;
    return 2;
  }
  if (auto problem = MountPointProblem(args->mountPoint)) {
    Say(*problem);
    return 1;
  }
  if (auto problem = NestingProblemNow(args->source, args->mountPoint)) {
    Say(*problem + ": a mount would wait for itself");
    return 1;
  }
  // libfuse mounts over what a folder holds; the user should know it is hidden meanwhile.
  std::error_code ec;
  if (fs::directory_iterator(args->mountPoint, ec) != fs::directory_iterator())
    Say("warning: " + args->mountPoint +
        " is not empty: what it holds stays hidden until it is "
        "unmounted");
  // A listing's reply is held whole, tens of MiB for a folder of 100,000 names. Left to itself,
  // malloc raises the size it maps on its own to the largest block freed, and from then on keeps
  // such blocks in the arena of each thread that served a listing (237 MiB resident after three
  // listings of 100,000 names); with a fixed bound they go back when freed (48 MiB).
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  InstallSignalHandlers();
  if (const char *stats = std::getenv("PARLIN_BRIDGE_STATS"))
    EnableRequestStats(stats);
  return Bridge(std::move(*args)).Run();
}
