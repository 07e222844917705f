// The life of a mount and the layer's exports: fsp_fuse_main_real awaits the controller's word,
// runs init and the layer's start-up probes, serves until the end and tears down; the console
// handler is the layer's too.
#include "handlers.h"
#include "server.h"

#include <cstring>

#define STANDIN_API extern "C" __declspec(dllexport)

namespace parlin::standin::internal {

namespace {

constexpr unsigned kDefaultCapable = abi::kLayerCapable;

std::string SetOrNull(const void *p) { return p ? "set" : "null"; }

template <typename F> std::string SetOrNullFn(F *f) { return f ? "set" : "null"; }

// The layer stops on Ctrl-C, Ctrl-Break and the closing of the console.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const char *name = event == CTRL_C_EVENT       ? "ctrl-c"
                     : event == CTRL_BREAK_EVENT ? "ctrl-break"
                     : event == CTRL_CLOSE_EVENT ? "close"
                                                 : nullptr;
  if (!name)
    return FALSE;
  Emit(std::string("! stop ") + name);
  g.exitRequested = true;
  server.End();
  return TRUE;
}

// The layer's service loop installs its console handler on a thread of its own, after the
// dispatcher has started: operations, and a handler the program installs at the first of them,
// may come first. PARLIN_STANDIN_SERVICE_DELAY_MS widens that gap.
class ServiceThread {
public:
  void Start() {
    DWORD delay = DelayMs();
    Held held(lock_);
    over_ = installed_ = false;
    thread_ = std::thread([this, delay] { Run(delay); });
  }
  // Until the handler is in place (false: the mount ended first).
  bool WaitInstalled() {
    Held held(lock_);
    changed_.Wait(held, [this] { return installed_ || over_; });
    return installed_;
  }
  void Stop() {
    {
      Held held(lock_);
      over_ = true;
      changed_.WakeAll();
    }
    if (thread_.joinable())
      thread_.join();
    Held held(lock_);
    if (installed_)
      ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    installed_ = false;
  }

private:
  static DWORD DelayMs() {
    wchar_t text[16];
    DWORD n = ::GetEnvironmentVariableW(L"PARLIN_STANDIN_SERVICE_DELAY_MS", text, 16);
    return n > 0 && n < 16 ? static_cast<DWORD>(std::wcstoul(text, nullptr, 10)) : 0;
  }
  void Run(DWORD delay) {
    Held held(lock_);
    if (delay > 0 && !over_)
      ::SleepConditionVariableSRW(changed_.native(), lock_.native(), delay, 0);
    if (over_)
      return;
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    installed_ = true;
    changed_.WakeAll();
    held.unlock();
    Emit("! console-handler");
  }

  SlimLock lock_;
  Signal changed_;
  bool installed_ = false;
  bool over_ = false;
  std::thread thread_;
};
ServiceThread service;

} // namespace

// What a user's Ctrl-C does: every handler of the console's processes sees it. Raised once the
// layer's handler is in place; before that, Windows would end the process.
void Interrupt() {
  if (!service.WaitInstalled())
    EmitError("Ctrl-C after the end of the mount");
  else if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
    EmitError("cannot raise Ctrl-C: " + std::to_string(::GetLastError()));
}

namespace {

// init, the start-up probes and destroy run on the thread that called fsp_fuse_main_real, as
// in the layer; only requests run on threads of their own.
void Init(unsigned capable, void *data) {
  abi::fuse_conn_info conn{};
  conn.capable = capable;
  void *result = data;
  AdoptContext(CurrentIdentity(), data);
  if (g.ops.init)
    result = g.ops.init(&conn);
  g.privateData = result;
  AdoptContext(CurrentIdentity(), result);
  g.statEx = (conn.want & capable & abi::kCapStatEx) != 0;
  g.caseInsensitive = (conn.want & capable & abi::kCapCaseInsensitive) != 0;
  g.deleteAccess = (conn.want & capable & abi::kCapDeleteAccess) != 0;
  Emit("! init want=" + protocol::Hex(conn.want) + " async_read=" +
       std::to_string(conn.async_read) + " max_write=" + std::to_string(conn.max_write) +
       " max_readahead=" + std::to_string(conn.max_readahead) + " private=" + SetOrNull(result));
}

void EmitProbe(std::string_view op, std::string_view path, int rc) {
  Emit("! probe " + std::string(op) + " " + protocol::Encode(path) + " " + std::to_string(rc));
}

// A name no file system has, so that the answer tells only whether it has extended attributes.
std::string RandomAttributeName() {
  LARGE_INTEGER t{};
  ::QueryPerformanceCounter(&t);
  return "nonexistent." + protocol::Hex(static_cast<uint64_t>(t.QuadPart) * 0x9E3779B97F4A7C15ull);
}

// The layer's own questions before it creates its volume. Empty when the mount may go on,
// else what refused it.
std::string Probe() {
  abi::fuse_statvfs vfs{};
  int rc = g.ops.statfs ? g.ops.statfs("/", &vfs) : -layer::kENOSYS;
  EmitProbe("statfs", "/", rc);
  if (rc != 0)
    return "statfs";
  abi::fuse_stat_ex root{};
  rc = g.ops.getattr ? g.ops.getattr("/", &root.st) : -layer::kENOSYS;
  EmitProbe("getattr", "/", rc);
  if (rc != 0)
    return "getattr";
  if ((root.st.st_mode & abi::kSIfMt) != abi::kSIfDir)
    return "not-a-directory";
  std::vector<char> link(kProbeLinkSize, 0);
  rc = g.ops.readlink ? g.ops.readlink("/", link.data(), link.size()) : -layer::kENOSYS;
  EmitProbe("readlink", "/", rc);
  abi::fuse_stat_ex dot{};
  rc = g.ops.getattr ? g.ops.getattr("/.", &dot.st) : -layer::kENOSYS;
  EmitProbe("getattr", "/.", rc);
  rc = g.ops.getxattr ? g.ops.getxattr("/", RandomAttributeName().c_str(), nullptr, 0)
                      : -layer::kENOSYS;
  EmitProbe("getxattr", "/", rc);
  return {};
}

void SetVolume(State::Volume v, std::string_view event) {
  Held held(g.volumeLock);
  g.volume = v;
  Emit("! volume " + std::string(event));
}

void Destroy() {
  void *privateData = g.privateData;
  if (g.ops.destroy)
    g.ops.destroy(privateData);
  Emit("! destroy");
}

std::string MainEvent(abi::fsp_fuse_env *env, int argc, char *argv[], size_t opsize, void *data) {
  std::string e = "! main opsize=" + std::to_string(opsize);
  if (!env) {
    e += " env=null";
  } else {
    auto call = [](auto *fn, auto arg) { return fn ? std::to_string(fn(arg)) : "null"; };
    e += " env=" + protocol::Hex(env->environment) + " memalloc=" + SetOrNullFn(env->memalloc) +
         " memfree=" + SetOrNullFn(env->memfree) + " daemonize=" + call(env->daemonize, 1) +
         " set_signal_handlers=" + call(env->set_signal_handlers, nullptr) +
         " conv_to_win_path=" + SetOrNullFn(env->conv_to_win_path) +
         " winpid_to_pid=" + SetOrNullFn(env->winpid_to_pid) +
         " reserved=" + (env->reserved[0] || env->reserved[1] ? "set" : "null");
  }
  e += " data=" + SetOrNull(data) + " slots=" + protocol::Hex(SlotMask()) +
       " opflags=" + protocol::Hex(SlotWord(kFlagSlot)) + " " + std::to_string(argc);
  for (int i = 0; i < argc; ++i) {
    e += ' ';
    e += argv && argv[i] ? protocol::Encode(argv[i]) : std::string("null");
  }
  return e;
}

// Before the mount, on the thread that called fsp_fuse_main_real: the capability word of
// `mount`, or the result to return at once.
struct Prelude {
  std::optional<unsigned> capable;
  int rc = 1;
};

Prelude AwaitMount() {
  std::string body;
  for (;;) {
    auto frame = NextFrame(body);
    if (g.exitRequested)
      return {std::nullopt, 0};
    if (!frame || frame->header == "return")
      return {std::nullopt, 1};
    auto f = protocol::Split(frame->header);
    if (IsId(f[0])) {
      Emit(std::string(f[0]) + " closed");
      continue;
    }
    if (f[0] == "fail" && f.size() == 2) {
      if (auto n = protocol::ParseNumber(f[1]))
        return {std::nullopt, static_cast<int>(*n)};
    }
    if (f[0] == "mount" && f.size() <= 2) {
      auto cap =
          f.size() == 2 ? protocol::ParseNumber(f[1]) : std::optional<uint64_t>(kDefaultCapable);
      if (cap)
        return {static_cast<uint32_t>(*cap), 0};
    }
    if (!CommonCommand(f))
      EmitError("unknown command: " + std::string(frame->header));
  }
}

// Serves one channel from the `! main` event to the end; returns fsp_fuse_main_real's result.
int Run(void *data) {
  Prelude prelude = AwaitMount();
  if (!prelude.capable)
    return prelude.rc;
  Init(*prelude.capable, data);
  if (std::string refused = Probe(); !refused.empty()) {
    Emit("! abort " + refused);
    Destroy();
    return 1;
  }
  SetVolume(State::Volume::kLive, "created");
  server.Start(Interrupt);
  service.Start();
  server.WaitForEnd();
  service.Stop();
  server.WaitForRequests();
  SetVolume(State::Volume::kDeleted, "deleted");
  Destroy();
  server.Join();
  return 0;
}

void WriteStderr(std::string_view text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

std::wstring Variable(const wchar_t *name) {
  std::wstring value(512, L'\0');
  DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n >= value.size()) {
    value.resize(n);
    n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  }
  value.resize(n < value.size() ? n : 0);
  return value;
}

std::string Narrow(const std::wstring &w) {
  std::string out;
  for (wchar_t c : w)
    out += static_cast<char>(c < 0x80 ? c : '?');
  return out;
}

} // namespace

STANDIN_API int fsp_fuse_main_real(abi::fsp_fuse_env *env, int argc, char *argv[],
                                   const abi::fuse_operations *ops, size_t opsize, void *data) {
  std::wstring toLayer = Variable(protocol::kToLayerVariable);
  std::wstring fromLayer = Variable(protocol::kFromLayerVariable);
  if (toLayer.empty() || fromLayer.empty()) {
    WriteStderr("parlin stand-in layer: PARLIN_STANDIN_TO_LAYER and PARLIN_STANDIN_FROM_LAYER "
                "must name the controller's channel\n");
    return 1;
  }
  protocol::UniqueFile in = OpenEnd(toLayer, GENERIC_READ);
  protocol::UniqueFile out = in ? OpenEnd(fromLayer, GENERIC_WRITE) : protocol::UniqueFile();
  if (!out) {
    WriteStderr("parlin stand-in layer: cannot open the channel " +
                Narrow(in ? fromLayer : toLayer) + " (error " + std::to_string(::GetLastError()) +
                ")\n");
    return 1;
  }

  g.ops = {};
  if (ops)
    std::memcpy(&g.ops, ops, std::min(opsize, sizeof g.ops));
  g.privateData = data;
  g.statEx = false;
  g.caseInsensitive = false;
  g.deleteAccess = false;
  {
    Held held(g.volumeLock);
    g.volume = State::Volume::kNone;
  }
  g.exitRequested = false;
  g.notifyRc = 0;
  {
    Held held(g.identityLock);
    g.identity = {};
  }
  server.Reset();
  g.in = in.get();
  ResetInput();
  {
    Held held(g.sendLock);
    g.out = out.get();
  }
  g.active = true;
  if (std::wstring token = Variable(protocol::kTokenVariable); !token.empty())
    Emit(std::string(protocol::kHello) + protocol::Encode(Narrow(token)));
  Emit(MainEvent(env, argc, argv, opsize, data));
  int rc = Run(data);
  ForgetThreadContext();
  g.active = false;
  {
    Held held(g.sendLock);
    g.out = nullptr;
  }
  g.in = nullptr;
  return rc;
}

STANDIN_API void fsp_fuse_exit(abi::fsp_fuse_env *, abi::fuse *f) {
  if (f != FuseInstance()) {
    EmitError("fsp_fuse_exit with an unknown fuse instance");
    return;
  }
  Emit("! exit");
  g.exitRequested = true;
  server.End();
}

STANDIN_API abi::fuse_context *fsp_fuse_get_context(abi::fsp_fuse_env *) { return ThreadContext(); }

#if !defined(PARLIN_STANDIN_WITHOUT_OPT_PARSE)
// Parses nothing: parlin hands its options to fsp_fuse_main_real directly.
STANDIN_API int fsp_fuse_opt_parse(abi::fsp_fuse_env *, abi::fuse_args *, void *,
                                   const abi::fuse_opt *, abi::fuse_opt_proc_t) {
  return 0;
}
#endif

// fsp_fuse_opt_parse allocates nothing, so there is nothing to free.
STANDIN_API void fsp_fuse_opt_free_args(abi::fsp_fuse_env *, abi::fuse_args *) {}

#if !defined(PARLIN_STANDIN_WITHOUT_NOTIFY)
STANDIN_API int fsp_fuse_notify(abi::fsp_fuse_env *, abi::fuse *f, const char *path,
                                uint32_t action) {
  if (f != FuseInstance()) {
    EmitError("fsp_fuse_notify with an unknown fuse instance");
    return -layer::kEINVAL;
  }
  std::string shown = path ? protocol::Encode(path) : std::string("null");
  // The layer uses its volume object unchecked: outside its life this call would crash.
  Held held(g.volumeLock);
  if (g.volume != State::Volume::kLive) {
    if (!Emit("! fault notify-outside-volume " + shown))
      WriteStderr("parlin stand-in layer: fault: fsp_fuse_notify outside the volume's life\n");
    return 0;
  }
  Emit("! notify " + shown + " " + protocol::Hex(action));
  return g.notifyRc;
}
#endif

} // namespace parlin::standin::internal
