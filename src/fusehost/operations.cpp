/*
 * Turns the layer's calls into calls on the session's file system and carries the answers back.
 * The operations between init and destroy run inside guarded, which settles and traces the result,
 * and reach their Session through session(), which may open the gate. Init agrees the
 * capabilities, gives the gate its instance and starts the feed before the file system's Init;
 * destroy ends the session before the file system's Destroy. Failures travel as negated errno
 * values, while reads, writes and attribute queries answer byte counts.
 */
#include "fusehost/operations.h"

#include "fusehost/call_trace.h"
#include "fusehost/console_events.h"
#include "fusehost/fuse_abi.h"
#include "fusehost/layer_library.h"

#include <chrono>
#include <cstring>

namespace parlin::fusehost {
namespace {

// Stands in tv_nsec for the current time, as UTIME_NOW does on Linux. At 1073741823 it lies above
// 999999999, the highest real nanosecond count, so no true time collides with it.
constexpr int64_t kUtimeNow = (1 << 30) - 1;

// Every operation but init and destroy finds its session here; the first on a dispatching
// thread opens the gate, with the host's console handler raised first where it must be.
Session &session() {
  // The context belongs to the call being served, so session() is for use inside an operation
  // only, and private_data must be the Session.
  Session &ses = *static_cast<Session *>(layer().getContext(layerEnv())->private_data);
  // Asked without the lock, so once the gate is open an operation takes no mutex here. Two threads
  // may both get a yes on their first calls; the handler is then raised by both, and open() lets
  // just one of them change the state.
  if (ses.gate.wouldOpen()) {
    raiseConsoleHandler();
    ses.gate.open();
  }
  return ses;
}

// A null pointer becomes an empty view, since a string_view must not be built from null. Attribute
// names and link targets go through here too.
std::string_view pathOf(const char *path) { return path ? std::string_view(path) : ""; }

// Without a file record the file system gets kNoHandle and has to go by the path, as
// Mirror::Getattr does.
FileHandle handleOf(const abi::fuse_file_info *fi) { return fi ? FileHandle(fi->fh) : kNoHandle; }

// No exception may cross into the layer: anything that escapes an operation is EIO.
template <typename F> int guarded(const trace::Call &call, F &&f) noexcept {
  int rc;
  try {
    rc = f();
  } catch (...) {
    rc = -kEIO;
  }
  // Traced once the result is settled, so a call that threw is logged as EIO like any other
  // failure. This runs outside the try block in a noexcept function: an exception from the trace
  // would end the process.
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
  // The flags belong to the extended record only, so they are written just where the layer agreed
  // at init to use it; otherwise the write would run past the plain record. The cast needs the
  // plain record to be the first member of fuse_stat_ex.
  if (statEx)
    reinterpret_cast<abi::fuse_stat_ex *>(out)->st_flags = s.st_flags;
}

// Splits one nanosecond count into seconds and remainder: 1700000000250000000 becomes 1700000000
// seconds and 250000000 nanoseconds.
Timespec now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return {ns / 1000000000, ns % 1000000000};
}

int opGetattr(const char *path, abi::fuse_stat *st) {
  return guarded({"getattr", path}, [&] {
    Stat s;
    Session &ses = session();
    int rc = ses.fs.Getattr(pathOf(path), s, kNoHandle);
    toLayer(s, st, ses.statEx);
    return rc;
  });
}

// Differs from opGetattr in passing the open handle on, so a file renamed or deleted since it was
// opened can still be described.
int opFgetattr(const char *path, abi::fuse_stat *st, abi::fuse_file_info *fi) {
  return guarded({"fgetattr", path}, [&] {
    Stat s;
    Session &ses = session();
    int rc = ses.fs.Getattr(pathOf(path), s, handleOf(fi));
    toLayer(s, st, ses.statEx);
    return rc;
  });
}

int opReadlink(const char *path, char *buf, size_t size) {
  return guarded({"readlink", path}, [&] {
    std::string target;
    int rc = session().fs.Readlink(pathOf(path), target);
    // Cuts the target to leave room for the terminator, without reporting an error: 10 characters
    // into a size of 8 keep 7 and the NUL. The test for 0 also keeps size - 1 from wrapping round
    // to a huge length.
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
                 [&] { return session().fs.Mknod(pathOf(path), mode, dev); });
}

int opMkdir(const char *path, uint32_t mode) {
  return guarded({"mkdir", path, nullptr, {"mode", mode, true}},
                 [&] { return session().fs.Mkdir(pathOf(path), mode); });
}

int opUnlink(const char *path) {
  return guarded({"unlink", path}, [&] { return session().fs.Unlink(pathOf(path)); });
}

int opRmdir(const char *path) {
  return guarded({"rmdir", path}, [&] { return session().fs.Rmdir(pathOf(path)); });
}

// The trace names the new link first and the target second, the reverse of the parameters; Symlink
// itself keeps the layer's order.
int opSymlink(const char *target, const char *newpath) {
  return guarded({"symlink", newpath, target},
                 [&] { return session().fs.Symlink(pathOf(target), pathOf(newpath)); });
}

int opRename(const char *oldpath, const char *newpath) {
  return guarded({"rename", oldpath, newpath},
                 [&] { return session().fs.Rename(pathOf(oldpath), pathOf(newpath)); });
}

int opLink(const char *oldpath, const char *newpath) {
  return guarded({"link", oldpath, newpath},
                 [&] { return session().fs.Link(pathOf(oldpath), pathOf(newpath)); });
}

int opChmod(const char *path, uint32_t mode) {
  return guarded({"chmod", path, nullptr, {"mode", mode, true}},
                 [&] { return session().fs.Chmod(pathOf(path), mode); });
}

int opChown(const char *path, uint32_t uid, uint32_t gid) {
  return guarded({"chown", path, nullptr, {"uid", uid}, {"gid", gid}},
                 [&] { return session().fs.Chown(pathOf(path), uid, gid); });
}

int opTruncate(const char *path, int64_t size) {
  return guarded({"truncate", path, nullptr, {"size", size}},
                 [&] { return session().fs.Truncate(pathOf(path), size, kNoHandle); });
}

int opFtruncate(const char *path, int64_t size, abi::fuse_file_info *fi) {
  return guarded({"ftruncate", path, nullptr, {"size", size}},
                 [&] { return session().fs.Truncate(pathOf(path), size, handleOf(fi)); });
}

int opOpen(const char *path, abi::fuse_file_info *fi) {
  // The flags are read for the trace before guarded starts, so fi must not be null here.
  return guarded({"open", path, nullptr, {"flags", fi->flags, true}}, [&] {
    FileHandle fh = kNoHandle;
    int rc = session().fs.Open(pathOf(path), openFlagsFromLayer(fi->flags), fh);
    // Stored on failure as well. Since fh starts as kNoHandle, an Open that refuses without
    // setting it leaves no stale value in the layer's record.
    fi->fh = static_cast<uintptr_t>(fh);
    return rc;
  });
}

int opCreate(const char *path, uint32_t mode, abi::fuse_file_info *fi) {
  return guarded({"create", path, nullptr, {"flags", fi->flags, true}, {"mode", mode, true}}, [&] {
    FuseFileSystem &fs = session().fs;
    FileHandle fh = kNoHandle;
    const int flags = openFlagsFromLayer(fi->flags);
    int rc = fs.Create(pathOf(path), flags, mode, fh);
    // A file system without Create is served in two steps, Mknod and then Open. The create,
    // exclusive and truncate bits are taken out for the second step because the file exists by
    // then: kOExcl would refuse the very file just made. Any other error from Create is returned
    // as it is, so a refusal such as EROFS never leads to the fallback.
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
    // An oversized request is refused whole, not shortened, before the file system sees it. The
    // byte count goes back as an int, which holds at most 2147483647.
    if (size > kMaxTransfer)
      return -kEIO;
    return session().fs.Read(pathOf(path), {buf, size}, off, handleOf(fi));
  });
}

int opWrite(const char *path, const char *buf, size_t size, int64_t off, abi::fuse_file_info *fi) {
  return guarded({"write", path, nullptr, {"off", off}, {"size", static_cast<int64_t>(size)}}, [&] {
    if (size > kMaxTransfer)
      return -kEIO;
    return session().fs.Write(pathOf(path), {buf, size}, off, handleOf(fi));
  });
}

int opStatfs(const char *path, abi::fuse_statvfs *st) {
  return guarded({"statfs", path}, [&] {
    Session &ses = session();
    // Init cannot return an error of its own, so a file system that failed to start is reported
    // here, where the layer asks during start-up.
    if (ses.initFailed)
      return -kEIO;
    Statvfs s;
    // The record below is filled by position, so the order of the values must stay that of the
    // fields in fuse_statvfs.
    int rc = ses.fs.Statfs(pathOf(path), s);
    *st = {s.f_bsize, s.f_frsize, s.f_blocks, s.f_bfree, s.f_bavail, s.f_files,
           s.f_ffree, s.f_favail, s.f_fsid,   s.f_flag,  s.f_namemax};
    return rc;
  });
}

int opFlush(const char *path, abi::fuse_file_info *fi) {
  return guarded({"flush", path}, [&] { return session().fs.Flush(pathOf(path), handleOf(fi)); });
}

int opRelease(const char *path, abi::fuse_file_info *fi) {
  return guarded({"release", path},
                 [&] { return session().fs.Release(pathOf(path), handleOf(fi)); });
}

int opFsync(const char *path, int datasync, abi::fuse_file_info *fi) {
  return guarded({"fsync", path, nullptr, {"datasync", datasync}}, [&] {
    int rc = session().fs.Fsync(pathOf(path), datasync != 0, handleOf(fi));
    // A file system that has no Fsync counts as synced, so a program that asks for it does not
    // fail. opFsyncdir makes no such exception and passes ENOSYS on.
    return rc == -kENOSYS ? 0 : rc;
  });
}

int opSetxattr(const char *path, const char *name, const char *value, size_t size, int flags) {
  return guarded({"setxattr", path, name}, [&] {
    return session().fs.Setxattr(pathOf(path), pathOf(name), {value, size}, flags);
  });
}

int opGetxattr(const char *path, const char *name, char *value, size_t size) {
  return guarded({"getxattr", path}, [&] {
    std::string data;
    int rc = session().fs.Getxattr(pathOf(path), pathOf(name), data);
    if (rc < 0)
      return rc;
    // A size of 0 asks only for the length, and a buffer too small gets ERANGE with nothing
    // copied. For a value of 12 bytes, sizes 0 and 12 both answer 12, while 8 answers ERANGE. No
    // terminator is added.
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
    // Names are packed one after another, each with its NUL: "user.a" and "user.bc" take 7 + 8 =
    // 15 bytes. A size of 0 copies nothing and answers 15; with a size of 10 the first name fits,
    // the second would reach 15, and the answer is ERANGE.
    size_t used = 0;
    bool overflow = false;
    int rc = session().fs.Listxattr(pathOf(path), [&](const char *name) {
      size_t n = std::strlen(name) + 1;
      if (size != 0 && used + n > size) {
        // False tells the file system to stop listing; the flag records why, because its own
        // return code need not show it.
        overflow = true;
        return false;
      }
      if (size != 0)
        std::memcpy(list + used, name, n);
      used += n;
      return true;
    });
    // An error of the file system's own goes before the overflow.
    if (rc < 0)
      return rc;
    return overflow ? -kERANGE : static_cast<int>(used);
  });
}

int opRemovexattr(const char *path, const char *name) {
  return guarded({"removexattr", path, name},
                 [&] { return session().fs.Removexattr(pathOf(path), pathOf(name)); });
}

int opOpendir(const char *path, abi::fuse_file_info *fi) {
  return guarded({"opendir", path}, [&] {
    FileHandle fh = kNoHandle;
    int rc = session().fs.Opendir(pathOf(path), fh);
    fi->fh = static_cast<uintptr_t>(fh);
    return rc;
  });
}

int opReaddir(const char *path, void *buf, abi::fuse_fill_dir_t filler, int64_t off,
              abi::fuse_file_info *fi) {
  return guarded({"readdir", path, nullptr, {"off", off}}, [&] {
    Session &ses = session();
    bool statEx = ses.statEx;
    auto fill = [&](const char *name, const Stat *st, int64_t entryOff) {
      // The layer's filler answers 0 while it has room, and fill turns that into true for "go on".
      // An entry without a stat record is passed on as a bare name.
      if (!st)
        return filler(buf, name, nullptr, entryOff) == 0;
      // The extended record is used whether or not the layer reads it, so there is room for the
      // flags in both cases; it starts zeroed, so flags left unwritten are 0.
      abi::fuse_stat_ex layerStat{};
      toLayer(*st, &layerStat.st, statEx);
      return filler(buf, name, &layerStat.st, entryOff) == 0;
    };
    return ses.fs.Readdir(pathOf(path), fill, off, handleOf(fi));
  });
}

int opReleasedir(const char *path, abi::fuse_file_info *fi) {
  return guarded({"releasedir", path},
                 [&] { return session().fs.Releasedir(pathOf(path), handleOf(fi)); });
}

int opFsyncdir(const char *path, int datasync, abi::fuse_file_info *fi) {
  return guarded({"fsyncdir", path, nullptr, {"datasync", datasync}},
                 [&] { return session().fs.Fsyncdir(pathOf(path), datasync != 0, handleOf(fi)); });
}

void *opInit(abi::fuse_conn_info *conn) {
  // Taken straight from the context and not through session(): the gate has no init thread yet, so
  // wouldOpen would answer yes and the console handler would be raised too early.
  abi::fuse_context *ctx = layer().getContext(layerEnv());
  auto *ses = static_cast<Session *>(ctx->private_data);
  bool statEx = false;
  if (conn) {
    // A capability is asked for only where the layer offers it. This one also decides the stat
    // record's size, so the local flag must follow the grant exactly.
    if (conn->capable & abi::kCapStatEx) {
      conn->want |= abi::kCapStatEx;
      statEx = true;
    }
    conn->want |= conn->capable & abi::kCapReaddirPlus;
    // Marks the volume read-only for Windows programs; the layer refuses nothing for it.
    if (ses->readOnly && (conn->capable & abi::kCapReadOnly))
      conn->want |= abi::kCapReadOnly;
    // Like its source, the volume compares names without case.
    if (conn->capable & abi::kCapCaseInsensitive)
      conn->want |= abi::kCapCaseInsensitive;
    // So that a delete the source would refuse is refused when it is asked for, not
    // dropped at the close that carries it out.
    conn->want |= conn->capable & abi::kCapDeleteAccess;
  }
  ses->statEx = statEx;
  // The gate knows its instance and the init thread before the feed starts. A change delivered
  // through whileOpen in the meantime is turned away, since the gate is still waiting.
  ses->gate.mounted(ctx->fuse);
  if (ses->feed)
    ses->feed->start();
  // This function does not run inside guarded, so it must catch for itself. The failure is kept in
  // initFailed, which opStatfs turns into EIO.
  try {
    ses->fs.Init();
  } catch (...) {
    // Not served: the layer's first start-up call is refused, which aborts the mount.
    ses->initFailed = true;
  }
  // FUSE makes this return value the private data of later calls, so it has to remain the Session.
  return ses;
}

// The layer has deleted its volume by now; the gate closed when the stop began, or closes
// here for a stop nothing announced, and the feed has ended before the file system goes.
void opDestroy(void *data) {
  // The session comes from the argument, as session() could try to open the gate at the very end.
  auto *ses = static_cast<Session *>(data);
  if (!ses)
    return;
  endSession(*ses);
  // Destroy has no result to report a failure in, so an exception is dropped here instead of
  // crossing into the layer.
  try {
    ses->fs.Destroy();
  } catch (...) {
  }
}

int opAccess(const char *path, int mask) {
  return guarded({"access", path, nullptr, {"mask", mask, true}},
                 [&] { return session().fs.Access(pathOf(path), static_cast<uint32_t>(mask)); });
}

int opUtimens(const char *path, const abi::fuse_timespec tv[2]) {
  return guarded({"utimens", path}, [&] {
    Timespec times[2];
    // A null array, or kUtimeNow in both entries, asks for the current time; one reading serves
    // both, so the two stamps agree exactly.
    if (!tv || (tv[0].tv_nsec == kUtimeNow && tv[1].tv_nsec == kUtimeNow)) {
      times[0] = times[1] = now();
    } else {
      times[0] = {tv[0].tv_sec, tv[0].tv_nsec};
      times[1] = {tv[1].tv_sec, tv[1].tv_nsec};
    }
    return session().fs.Utimens(pathOf(path), times);
  });
}

int opGetpath(const char *path, char *buf, size_t size, abi::fuse_file_info *fi) {
  return guarded({"getpath", path}, [&] {
    std::string full;
    int rc = session().fs.Getpath(pathOf(path), full, handleOf(fi));
    if (rc < 0)
      return rc;
    // Equality fails too, because the terminator needs a byte: a path of 9 characters takes a size
    // of 10. Success answers 0, not the length.
    if (full.size() >= size)
      return -kERANGE;
    std::memcpy(buf, full.c_str(), full.size() + 1);
    return 0;
  });
}

int opSetchgtime(const char *path, const abi::fuse_timespec *tv) {
  return guarded({"setchgtime", path}, [&] {
    // A missing time is refused before session() is consulted, so such a call neither opens the
    // gate nor reaches the file system.
    return tv ? session().fs.Setchgtime(pathOf(path), {tv->tv_sec, tv->tv_nsec}) : -kEINVAL;
  });
}

int opSetcrtime(const char *path, const abi::fuse_timespec *tv) {
  return guarded({"setcrtime", path}, [&] {
    return tv ? session().fs.Setcrtime(pathOf(path), {tv->tv_sec, tv->tv_nsec}) : -kEINVAL;
  });
}

int opChflags(const char *path, uint32_t flags) {
  return guarded({"chflags", path, nullptr, {"flags", flags, true}},
                 [&] { return session().fs.Chflags(pathOf(path), flags); });
}

// Entries not assigned here stay null, which FUSE takes as an operation not supported; a new
// adaptor is reached only once it is added to this list.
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

// Built once during static initialization, so operationTable should not be called from another
// file's static initializer, which may run earlier.
const abi::fuse_operations operations = makeOperations();

} // namespace

const abi::fuse_operations &operationTable() { return operations; }

void endSession(Session &ses) {
  // The order matters. Closing first waits for a delivery in progress, because whileOpen holds the
  // same mutex, and turns later ones away; only then is the feed stopped, and the instance is
  // forgotten last. Calling this from inside a delivery would lock the gate's mutex twice on one
  // thread.
  ses.gate.close();
  if (ses.feed)
    ses.feed->stop();
  ses.gate.unmounted();
}

// The access mode is copied as it stands, since both numberings share it; the four bits in the
// table are translated one by one, and any other bit of the layer's is dropped.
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

} // namespace parlin::fusehost
