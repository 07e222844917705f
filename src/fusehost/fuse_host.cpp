#include "fusehost/fuse_host.h"

#include "base/unique_handle.h"
#include "fusehost/call_trace.h"
#include "fusehost/console_events.h"
#include "fusehost/fuse_abi.h"
#include "fusehost/notify_mask.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace parlin::fusehost {
namespace {

constexpr int64_t kUtimeNow = (1 << 30) - 1;

int returnZero(int) { return 0; }
int returnZeroSignals(void *) { return 0; }

abi::fsp_fuse_env env = {abi::kEnvWindows,  std::malloc, std::free, returnZero,
                         returnZeroSignals, nullptr,     nullptr,   {nullptr, nullptr}};

// The layer is loaded once per process and stays loaded until it ends.
struct Layer {
  HMODULE module = nullptr;
  abi::fsp_fuse_main_real_t mainReal = nullptr;
  abi::fsp_fuse_exit_t exit = nullptr;
  abi::fsp_fuse_get_context_t getContext = nullptr;
  abi::fsp_fuse_opt_parse_t optParse = nullptr;
  abi::fsp_fuse_opt_free_args_t optFreeArgs = nullptr;
  abi::fsp_fuse_notify_t notify = nullptr;
};
Layer layer;
std::once_flag loadOnce;
std::optional<LoadError> loadResult;

// InstallDir of HKLM\Software\WinFsp in the 32-bit view, where WinFsp's installer puts it.
std::wstring installDir() {
  fs::UniqueRegKey key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\WinFsp", 0, KEY_READ | KEY_WOW64_32KEY,
                      key.receive()) != ERROR_SUCCESS)
    return {};
  wchar_t buf[260];
  DWORD type = 0;
  DWORD bytes = sizeof buf;
  if (::RegQueryValueExW(key.get(), L"InstallDir", nullptr, &type, reinterpret_cast<BYTE *>(buf),
                         &bytes) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  std::wstring dir(buf, bytes / sizeof(wchar_t));
  if (!dir.empty() && dir.back() == L'\0')
    dir.pop_back();
  return dir;
}

HMODULE findLayer() {
  if (HMODULE m = ::LoadLibraryW(L"winfsp-x64.dll"))
    return m;
  std::wstring dir = installDir();
  if (dir.empty())
    return nullptr;
  if (dir.back() != L'\\' && dir.back() != L'/')
    dir.push_back(L'\\');
  return ::LoadLibraryW((dir + L"bin\\winfsp-x64.dll").c_str());
}

template <typename Fn> bool resolve(const char *name, Fn &out) {
  out = reinterpret_cast<Fn>(reinterpret_cast<void *>(::GetProcAddress(layer.module, name)));
  return out != nullptr;
}

std::optional<LoadError> loadLayer() {
  layer.module = findLayer();
  if (!layer.module)
    return LoadError{};
  const char *missing = nullptr;
  if (!resolve("fsp_fuse_main_real", layer.mainReal))
    missing = "fsp_fuse_main_real";
  else if (!resolve("fsp_fuse_exit", layer.exit))
    missing = "fsp_fuse_exit";
  else if (!resolve("fsp_fuse_get_context", layer.getContext))
    missing = "fsp_fuse_get_context";
  else if (!resolve("fsp_fuse_opt_parse", layer.optParse))
    missing = "fsp_fuse_opt_parse";
  else if (!resolve("fsp_fuse_opt_free_args", layer.optFreeArgs))
    missing = "fsp_fuse_opt_free_args";
  if (missing)
    return LoadError{missing};
  resolve("fsp_fuse_notify", layer.notify);
  orderConsoleHandlers(layer.module);
  return std::nullopt;
}

// Every operation but init and destroy finds its host here.
FuseHost &host() {
  FuseHost &h = *static_cast<FuseHost *>(layer.getContext(&env)->private_data);
  h.operationArrived();
  return h;
}

std::string_view pathOf(const char *path) { return path ? std::string_view(path) : ""; }

FileHandle handleOf(const abi::fuse_file_info *fi) { return fi ? FileHandle(fi->fh) : kNoHandle; }

// No exception may cross into the layer: anything that escapes an operation is EIO.
template <typename F> int guarded(const trace::Call &call, F &&f) noexcept {
  int rc;
  try {
    rc = f();
  } catch (...) {
    rc = -kEIO;
  }
  if (trace::on())
    trace::write(call, rc);
  return rc;
}

abi::fuse_timespec toLayer(const Timespec &t) { return {t.tv_sec, t.tv_nsec}; }

// Field by field: the layer's record is narrower than ours in places.
void toLayer(const Stat &s, abi::fuse_stat *out, bool statEx) {
  out->st_dev = static_cast<uint32_t>(s.st_dev);
  out->st_ino = s.st_ino;
  out->st_mode = s.st_mode;
  out->st_nlink = static_cast<uint16_t>(s.st_nlink);
  out->st_uid = s.st_uid;
  out->st_gid = s.st_gid;
  out->st_rdev = static_cast<uint32_t>(s.st_rdev);
  out->st_size = s.st_size;
  out->st_atim = toLayer(s.st_atim);
  out->st_mtim = toLayer(s.st_mtim);
  out->st_ctim = toLayer(s.st_ctim);
  out->st_blksize = static_cast<int32_t>(s.st_blksize);
  out->st_blocks = s.st_blocks;
  out->st_birthtim = toLayer(s.st_birthtim);
  if (statEx)
    reinterpret_cast<abi::fuse_stat_ex *>(out)->st_flags = s.st_flags;
}

Timespec now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return {ns / 1000000000, ns % 1000000000};
}

int opGetattr(const char *path, abi::fuse_stat *st) {
  return guarded({"getattr", path}, [&] {
    Stat s;
    FuseHost &h = host();
    int rc = h.fileSystem().Getattr(pathOf(path), s, kNoHandle);
    toLayer(s, st, h.statEx());
    return rc;
  });
}

int opFgetattr(const char *path, abi::fuse_stat *st, abi::fuse_file_info *fi) {
  return guarded({"fgetattr", path}, [&] {
    Stat s;
    FuseHost &h = host();
    int rc = h.fileSystem().Getattr(pathOf(path), s, handleOf(fi));
    toLayer(s, st, h.statEx());
    return rc;
  });
}

int opReadlink(const char *path, char *buf, size_t size) {
  return guarded({"readlink", path}, [&] {
    std::string target;
    int rc = host().fileSystem().Readlink(pathOf(path), target);
    if (size > 0) {
      size_t n = target.size() < size - 1 ? target.size() : size - 1;
      std::memcpy(buf, target.data(), n);
      buf[n] = '\0';
    }
    return rc;
  });
}

int opMknod(const char *path, uint32_t mode, uint32_t dev) {
  return guarded({"mknod", path, nullptr, {"mode", mode, true}, {"dev", dev}},
                 [&] { return host().fileSystem().Mknod(pathOf(path), mode, dev); });
}

int opMkdir(const char *path, uint32_t mode) {
  return guarded({"mkdir", path, nullptr, {"mode", mode, true}},
                 [&] { return host().fileSystem().Mkdir(pathOf(path), mode); });
}

int opUnlink(const char *path) {
  return guarded({"unlink", path}, [&] { return host().fileSystem().Unlink(pathOf(path)); });
}

int opRmdir(const char *path) {
  return guarded({"rmdir", path}, [&] { return host().fileSystem().Rmdir(pathOf(path)); });
}

int opSymlink(const char *target, const char *newpath) {
  return guarded({"symlink", newpath, target},
                 [&] { return host().fileSystem().Symlink(pathOf(target), pathOf(newpath)); });
}

int opRename(const char *oldpath, const char *newpath) {
  return guarded({"rename", oldpath, newpath},
                 [&] { return host().fileSystem().Rename(pathOf(oldpath), pathOf(newpath)); });
}

int opLink(const char *oldpath, const char *newpath) {
  return guarded({"link", oldpath, newpath},
                 [&] { return host().fileSystem().Link(pathOf(oldpath), pathOf(newpath)); });
}

int opChmod(const char *path, uint32_t mode) {
  return guarded({"chmod", path, nullptr, {"mode", mode, true}},
                 [&] { return host().fileSystem().Chmod(pathOf(path), mode); });
}

int opChown(const char *path, uint32_t uid, uint32_t gid) {
  return guarded({"chown", path, nullptr, {"uid", uid}, {"gid", gid}},
                 [&] { return host().fileSystem().Chown(pathOf(path), uid, gid); });
}

int opTruncate(const char *path, int64_t size) {
  return guarded({"truncate", path, nullptr, {"size", size}},
                 [&] { return host().fileSystem().Truncate(pathOf(path), size, kNoHandle); });
}

int opFtruncate(const char *path, int64_t size, abi::fuse_file_info *fi) {
  return guarded({"ftruncate", path, nullptr, {"size", size}},
                 [&] { return host().fileSystem().Truncate(pathOf(path), size, handleOf(fi)); });
}

int opOpen(const char *path, abi::fuse_file_info *fi) {
  return guarded({"open", path, nullptr, {"flags", fi->flags, true}}, [&] {
    FileHandle fh = kNoHandle;
    int rc = host().fileSystem().Open(pathOf(path), openFlagsFromLayer(fi->flags), fh);
    fi->fh = static_cast<uintptr_t>(fh);
    return rc;
  });
}

int opCreate(const char *path, uint32_t mode, abi::fuse_file_info *fi) {
  return guarded({"create", path, nullptr, {"flags", fi->flags, true}, {"mode", mode, true}}, [&] {
    FuseFileSystem &fs = host().fileSystem();
    FileHandle fh = kNoHandle;
    const int flags = openFlagsFromLayer(fi->flags);
    int rc = fs.Create(pathOf(path), flags, mode, fh);
    if (rc == -kENOSYS) {
      rc = fs.Mknod(pathOf(path), mode | 0x8000, 0);
      if (rc == 0)
        rc = fs.Open(pathOf(path), flags & ~(kOCreat | kOExcl | kOTrunc), fh);
    }
    fi->fh = static_cast<uintptr_t>(fh);
    return rc;
  });
}

int opRead(const char *path, char *buf, size_t size, int64_t off, abi::fuse_file_info *fi) {
  return guarded({"read", path, nullptr, {"off", off}, {"size", static_cast<int64_t>(size)}}, [&] {
    if (size > kMaxTransfer)
      return -kEIO;
    return host().fileSystem().Read(pathOf(path), {buf, size}, off, handleOf(fi));
  });
}

int opWrite(const char *path, const char *buf, size_t size, int64_t off, abi::fuse_file_info *fi) {
  return guarded({"write", path, nullptr, {"off", off}, {"size", static_cast<int64_t>(size)}}, [&] {
    if (size > kMaxTransfer)
      return -kEIO;
    return host().fileSystem().Write(pathOf(path), {buf, size}, off, handleOf(fi));
  });
}

int opStatfs(const char *path, abi::fuse_statvfs *st) {
  return guarded({"statfs", path}, [&] {
    FuseHost &h = host();
    if (!h.started())
      return -kEIO;
    Statvfs s;
    int rc = h.fileSystem().Statfs(pathOf(path), s);
    *st = {s.f_bsize, s.f_frsize, s.f_blocks, s.f_bfree, s.f_bavail, s.f_files,
           s.f_ffree, s.f_favail, s.f_fsid,   s.f_flag,  s.f_namemax};
    return rc;
  });
}

int opFlush(const char *path, abi::fuse_file_info *fi) {
  return guarded({"flush", path},
                 [&] { return host().fileSystem().Flush(pathOf(path), handleOf(fi)); });
}

int opRelease(const char *path, abi::fuse_file_info *fi) {
  return guarded({"release", path},
                 [&] { return host().fileSystem().Release(pathOf(path), handleOf(fi)); });
}

int opFsync(const char *path, int datasync, abi::fuse_file_info *fi) {
  return guarded({"fsync", path, nullptr, {"datasync", datasync}}, [&] {
    int rc = host().fileSystem().Fsync(pathOf(path), datasync != 0, handleOf(fi));
    return rc == -kENOSYS ? 0 : rc;
  });
}

int opSetxattr(const char *path, const char *name, const char *value, size_t size, int flags) {
  return guarded({"setxattr", path, name}, [&] {
    return host().fileSystem().Setxattr(pathOf(path), pathOf(name), {value, size}, flags);
  });
}

int opGetxattr(const char *path, const char *name, char *value, size_t size) {
  return guarded({"getxattr", path}, [&] {
    std::string data;
    int rc = host().fileSystem().Getxattr(pathOf(path), pathOf(name), data);
    if (rc < 0)
      return rc;
    if (size == 0)
      return static_cast<int>(data.size());
    if (data.size() > size)
      return -kERANGE;
    data.copy(value, data.size());
    return static_cast<int>(data.size());
  });
}

int opListxattr(const char *path, char *list, size_t size) {
  return guarded({"listxattr", path}, [&] {
    size_t used = 0;
    bool overflow = false;
    int rc = host().fileSystem().Listxattr(pathOf(path), [&](const char *name) {
      size_t n = std::strlen(name) + 1;
      if (size != 0 && used + n > size) {
        overflow = true;
        return false;
      }
      if (size != 0)
        std::memcpy(list + used, name, n);
      used += n;
      return true;
    });
    if (rc < 0)
      return rc;
    return overflow ? -kERANGE : static_cast<int>(used);
  });
}

int opRemovexattr(const char *path, const char *name) {
  return guarded({"removexattr", path, name},
                 [&] { return host().fileSystem().Removexattr(pathOf(path), pathOf(name)); });
}

int opOpendir(const char *path, abi::fuse_file_info *fi) {
  return guarded({"opendir", path}, [&] {
    FileHandle fh = kNoHandle;
    int rc = host().fileSystem().Opendir(pathOf(path), fh);
    fi->fh = static_cast<uintptr_t>(fh);
    return rc;
  });
}

int opReaddir(const char *path, void *buf, abi::fuse_fill_dir_t filler, int64_t off,
              abi::fuse_file_info *fi) {
  return guarded({"readdir", path, nullptr, {"off", off}}, [&] {
    FuseHost &h = host();
    bool statEx = h.statEx();
    auto fill = [&](const char *name, const Stat *st, int64_t entryOff) {
      if (!st)
        return filler(buf, name, nullptr, entryOff) == 0;
      abi::fuse_stat_ex layerStat{};
      toLayer(*st, &layerStat.st, statEx);
      return filler(buf, name, &layerStat.st, entryOff) == 0;
    };
    return h.fileSystem().Readdir(pathOf(path), fill, off, handleOf(fi));
  });
}

int opReleasedir(const char *path, abi::fuse_file_info *fi) {
  return guarded({"releasedir", path},
                 [&] { return host().fileSystem().Releasedir(pathOf(path), handleOf(fi)); });
}

int opFsyncdir(const char *path, int datasync, abi::fuse_file_info *fi) {
  return guarded({"fsyncdir", path, nullptr, {"datasync", datasync}}, [&] {
    return host().fileSystem().Fsyncdir(pathOf(path), datasync != 0, handleOf(fi));
  });
}

void *opInit(abi::fuse_conn_info *conn) {
  abi::fuse_context *ctx = layer.getContext(&env);
  auto *self = static_cast<FuseHost *>(ctx->private_data);
  bool statEx = false;
  if (conn) {
    if (conn->capable & abi::kCapStatEx) {
      conn->want |= abi::kCapStatEx;
      statEx = true;
    }
    if (self->readdirPlus() && (conn->capable & abi::kCapReaddirPlus))
      conn->want |= abi::kCapReaddirPlus;
    // Like its source, the volume compares names without case.
    if (conn->capable & abi::kCapCaseInsensitive)
      conn->want |= abi::kCapCaseInsensitive;
    // So that a delete the source would refuse is refused when it is asked for, not
    // dropped at the close that carries it out.
    conn->want |= conn->capable & abi::kCapDeleteAccess;
  }
  self->mounted(ctx->fuse, statEx);
  try {
    self->fileSystem().Init();
  } catch (...) {
    // Not served: the layer's first start-up call is refused, which aborts the mount.
    self->initFailed();
  }
  return self;
}

// The layer has deleted its volume by now; the gate closed when the stop began, or closes
// here for a stop nothing announced, and the feed has ended before the file system goes.
void opDestroy(void *data) {
  auto *self = static_cast<FuseHost *>(data);
  if (!self)
    return;
  self->unmounted();
  try {
    self->fileSystem().Destroy();
  } catch (...) {
  }
}

int opAccess(const char *path, int mask) {
  return guarded({"access", path, nullptr, {"mask", mask, true}}, [&] {
    return host().fileSystem().Access(pathOf(path), static_cast<uint32_t>(mask));
  });
}

int opUtimens(const char *path, const abi::fuse_timespec tv[2]) {
  return guarded({"utimens", path}, [&] {
    Timespec times[2];
    if (!tv || (tv[0].tv_nsec == kUtimeNow && tv[1].tv_nsec == kUtimeNow)) {
      times[0] = times[1] = now();
    } else {
      times[0] = {tv[0].tv_sec, tv[0].tv_nsec};
      times[1] = {tv[1].tv_sec, tv[1].tv_nsec};
    }
    return host().fileSystem().Utimens(pathOf(path), times);
  });
}

int opGetpath(const char *path, char *buf, size_t size, abi::fuse_file_info *fi) {
  return guarded({"getpath", path}, [&] {
    std::string full;
    int rc = host().fileSystem().Getpath(pathOf(path), full, handleOf(fi));
    if (rc < 0)
      return rc;
    if (full.size() >= size)
      return -kERANGE;
    std::memcpy(buf, full.c_str(), full.size() + 1);
    return 0;
  });
}

int opSetchgtime(const char *path, const abi::fuse_timespec *tv) {
  return guarded({"setchgtime", path}, [&] {
    return tv ? host().fileSystem().Setchgtime(pathOf(path), {tv->tv_sec, tv->tv_nsec}) : -kEINVAL;
  });
}

int opSetcrtime(const char *path, const abi::fuse_timespec *tv) {
  return guarded({"setcrtime", path}, [&] {
    return tv ? host().fileSystem().Setcrtime(pathOf(path), {tv->tv_sec, tv->tv_nsec}) : -kEINVAL;
  });
}

int opChflags(const char *path, uint32_t flags) {
  return guarded({"chflags", path, nullptr, {"flags", flags, true}},
                 [&] { return host().fileSystem().Chflags(pathOf(path), flags); });
}

abi::fuse_operations makeOperations() {
  abi::fuse_operations ops{};
  ops.getattr = opGetattr;
  ops.readlink = opReadlink;
  ops.mknod = opMknod;
  ops.mkdir = opMkdir;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.symlink = opSymlink;
  ops.rename = opRename;
  ops.link = opLink;
  ops.chmod = opChmod;
  ops.chown = opChown;
  ops.truncate = opTruncate;
  ops.open = opOpen;
  ops.read = opRead;
  ops.write = opWrite;
  ops.statfs = opStatfs;
  ops.flush = opFlush;
  ops.release = opRelease;
  ops.fsync = opFsync;
  ops.setxattr = opSetxattr;
  ops.getxattr = opGetxattr;
  ops.listxattr = opListxattr;
  ops.removexattr = opRemovexattr;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.releasedir = opReleasedir;
  ops.fsyncdir = opFsyncdir;
  ops.init = opInit;
  ops.destroy = opDestroy;
  ops.access = opAccess;
  ops.create = opCreate;
  ops.ftruncate = opFtruncate;
  ops.fgetattr = opFgetattr;
  ops.utimens = opUtimens;
  ops.getpath = opGetpath;
  ops.setchgtime = opSetchgtime;
  ops.setcrtime = opSetcrtime;
  ops.chflags = opChflags;
  return ops;
}

const abi::fuse_operations operations = makeOperations();

} // namespace

int openFlagsFromLayer(int layerFlags) {
  int flags = layerFlags & abi::kOAccessMode;
  constexpr struct {
    int layer, ours;
  } kBits[] = {{abi::kOAppend, kOAppend},
               {abi::kOCreat, kOCreat},
               {abi::kOTrunc, kOTrunc},
               {abi::kOExcl, kOExcl}};
  for (const auto &bit : kBits)
    if (layerFlags & bit.layer)
      flags |= bit.ours;
  return flags;
}

std::optional<LoadError> FuseHost::Load() {
  std::call_once(loadOnce, [] { loadResult = loadLayer(); });
  return loadResult;
}

bool FuseHost::Mount(std::string_view program, std::string_view mountPoint,
                     std::span<const std::string> options) {
  if (Load())
    return false;
  std::vector<std::string> args;
  args.reserve(options.size() + 3);
  args.emplace_back(program);
  args.emplace_back(mountPoint);
  args.emplace_back("-f");
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  setConsoleHost(this);
  int rc = layer.mainReal(&env, static_cast<int>(args.size()), argv.data(), &operations,
                          sizeof operations, this);
  setConsoleHost(nullptr);
  // A mount that failed after init has no destroy to end its feed.
  unmounted();
  return rc == 0 && started();
}

FuseHost::~FuseHost() { setConsoleHost(nullptr); }

bool FuseHost::Notify(const SourceChange &change) {
  if (change.path.empty() || !layer.notify)
    return false;
  // Held across the call, so that a stop that has begun has no notification in flight.
  std::lock_guard lock(mountMutex_);
  if (!instance_ || gate_.load() != Gate::kOpen)
    return false;
  return layer.notify(&env, instance_, change.path.c_str(),
                      notifyMask(change.action, change.kind)) == 0;
}

bool FuseHost::Exit() {
  beginStop();
  abi::fuse *instance = nullptr;
  {
    std::lock_guard lock(mountMutex_);
    instance = instance_;
  }
  if (!instance || exitAsked_.exchange(true))
    return false;
  layer.exit(&env, instance);
  return true;
}

void FuseHost::mounted(abi::fuse *instance, bool statEx) {
  std::lock_guard lock(mountMutex_);
  statEx_ = statEx;
  instance_ = instance;
  initThread_ = ::GetCurrentThreadId();
  if (feed_)
    feed_->start();
}

// The layer probes the new file system on the thread that called init, and makes its volume
// only after that; every later operation comes from a dispatching thread.
void FuseHost::openGate() {
  if (::GetCurrentThreadId() == initThread_.load())
    return;
  raiseConsoleHandler();
  std::lock_guard lock(mountMutex_);
  Gate waiting = Gate::kWaiting;
  if (instance_)
    gate_.compare_exchange_strong(waiting, Gate::kOpen);
}

void FuseHost::beginStop() {
  std::lock_guard lock(mountMutex_);
  gate_ = Gate::kClosed;
}

void FuseHost::stopFeed() {
  if (feed_)
    feed_->stop();
}

void FuseHost::unmounted() {
  beginStop();
  stopFeed();
  std::lock_guard lock(mountMutex_);
  instance_ = nullptr;
}

} // namespace parlin::fusehost
