#include "forward.h"

#include "standin_codec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace parlin::bridge {
namespace {

namespace sc = standin;

std::string Text(const char *s) { return s ? sc::Encode(s) : "null"; }
std::string Num(int64_t v) { return std::to_string(v); }
std::string Hex(uint64_t v) { return sc::Hex(v); }
std::string Fh(const fuse_file_info *fi) { return std::to_string(fi ? fi->fh : 0); }

std::string Join(std::initializer_list<std::string> parts) {
  std::string line;
  for (const std::string &p : parts) {
    if (!line.empty())
      line += ' ';
    line += p;
  }
  return line;
}

std::optional<int64_t> Signed(std::string_view field) {
  auto n = sc::ParseNumber(field);
  if (!n)
    return std::nullopt;
  return static_cast<int64_t>(*n);
}

Forwarder &Self() { return *static_cast<Forwarder *>(fuse_get_context()->private_data); }

bool IsNow(const timespec &t) { return t.tv_nsec == UTIME_NOW; }
bool IsOmit(const timespec &t) { return t.tv_nsec == UTIME_OMIT; }

std::string TimeField(const timespec &t) { return sc::FormatTime(t.tv_sec, t.tv_nsec); }

std::string MarkerField(const timespec &t) {
  if (IsNow(t))
    return "now";
  if (IsOmit(t))
    return "omit";
  return TimeField(t);
}

} // namespace

Forwarder::Reply Forwarder::Ask(const std::string &request) {
  auto fields = link_.Call(request);
  if (!fields || fields->empty())
    return {};
  const std::string &rc = fields->front();
  if (rc == "absent")
    return {-ENOSYS, {}};
  auto n = Signed(rc);
  if (!n)
    return {}; // "bad" or "closed": nothing was called
  Reply reply;
  reply.rc = static_cast<int>(LinuxResult(*n));
  reply.out.assign(fields->begin() + 1, fields->end());
  return reply;
}

int Forwarder::Getattr(const char *path, struct stat *st, fuse_file_info *fi) {
  Reply r = Ask(fi ? Join({"fgetattr", Text(path), Fh(fi)}) : Join({"getattr", Text(path)}));
  if (r.rc < 0)
    return r.rc;
  auto parsed = r.out.empty() ? std::nullopt : ParseStat(r.out[0]);
  if (!parsed)
    return -EIO;
  *st = *parsed;
  ApplyOwnerAndBlocks(*st, settings_.owner);
  return 0;
}

int Forwarder::Readlink(const char *path, char *buf, size_t size) {
  if (size == 0)
    return -EINVAL;
  Reply r = Ask(Join({"readlink", Text(path), Num(static_cast<int64_t>(size))}));
  if (r.rc < 0)
    return r.rc;
  auto target = r.out.empty() ? std::nullopt : sc::Decode(r.out[0]);
  if (!target)
    return -EIO;
  size_t n = std::min(target->size(), size - 1);
  std::memcpy(buf, target->data(), n);
  buf[n] = '\0';
  return 0;
}

int Forwarder::Mknod(const char *path, mode_t mode, dev_t dev) {
  return Simple(Join({"mknod", Text(path), Hex(mode), Num(static_cast<int64_t>(dev))}));
}

int Forwarder::Mkdir(const char *path, mode_t mode) {
  return Simple(Join({"mkdir", Text(path), Hex(mode)}));
}

int Forwarder::Unlink(const char *path) { return Simple(Join({"unlink", Text(path)})); }

int Forwarder::Rmdir(const char *path) { return Simple(Join({"rmdir", Text(path)})); }

int Forwarder::Symlink(const char *target, const char *linkpath) {
  return Simple(Join({"symlink", Text(target), Text(linkpath)}));
}

// The layer's rename always replaces; it can neither refuse to replace nor exchange.
int Forwarder::Rename(const char *from, const char *to, unsigned flags) {
  if (flags != 0)
    return -EINVAL;
  return Simple(Join({"rename", Text(from), Text(to)}));
}

int Forwarder::HardLink(const char *from, const char *to) {
  return Simple(Join({"link", Text(from), Text(to)}));
}

int Forwarder::Chmod(const char *path, mode_t mode) {
  return Simple(Join({"chmod", Text(path), Hex(mode)}));
}

// Asking for the owner a file already shows is no change, and succeeds: cp -a and tar do
// it for every file they make. Any real change is the file system's to answer.
int Forwarder::Chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi) {
  struct stat st {};
  if (int rc = Getattr(path, &st, fi); rc < 0)
    return rc;
  bool sameUid = uid == static_cast<uid_t>(-1) || uid == st.st_uid;
  bool sameGid = gid == static_cast<gid_t>(-1) || gid == st.st_gid;
  if (sameUid && sameGid)
    return 0;
  return Simple(
      Join({"chown", Text(path), Num(static_cast<int32_t>(uid)), Num(static_cast<int32_t>(gid))}));
}

int Forwarder::Truncate(const char *path, off_t size, fuse_file_info *fi) {
  if (fi)
    return Simple(Join({"ftruncate", Text(path), Num(size), Fh(fi)}));
  return Simple(Join({"truncate", Text(path), Num(size)}));
}

int Forwarder::OpenReply(const Reply &r, fuse_file_info *fi) {
  if (r.rc < 0)
    return r.rc;
  auto fh = r.out.size() == 2 ? sc::ParseNumber(r.out[0]) : std::nullopt;
  auto bits = r.out.size() == 2 ? sc::ParseNumber(r.out[1]) : std::nullopt;
  if (!fh || !bits)
    return -EIO;
  fi->fh = *fh;
  fi->direct_io = (*bits & 0x1) != 0;
  fi->keep_cache = (*bits & 0x2) != 0;
  fi->nonseekable = (*bits & 0x8) != 0;
  return 0;
}

int Forwarder::Open(const char *path, fuse_file_info *fi) {
  return OpenReply(Ask(Join({"open", Text(path), Hex(LayerOpenFlags(fi->flags))})), fi);
}

int Forwarder::Create(const char *path, mode_t mode, fuse_file_info *fi) {
  return OpenReply(Ask(Join({"create", Text(path), Hex(mode), Hex(LayerOpenFlags(fi->flags))})),
                   fi);
}

int Forwarder::Read(const char *path, char *buf, size_t size, off_t off, fuse_file_info *fi) {
  Reply r = Ask(Join({"read", Text(path), Num(static_cast<int64_t>(size)), Num(off), Fh(fi)}));
  if (r.rc <= 0)
    return r.rc;
  auto data = r.out.empty() ? std::nullopt : sc::Decode(r.out[0]);
  if (!data)
    return -EIO;
  size_t n = std::min(data->size(), size);
  std::memcpy(buf, data->data(), n);
  return static_cast<int>(n);
}

int Forwarder::Write(const char *path, const char *buf, size_t size, off_t off,
                     fuse_file_info *fi) {
  return Simple(
      Join({"write", Text(path), Num(off), Fh(fi), sc::Encode(std::string_view(buf, size))}));
}

int Forwarder::Statfs(const char *path, struct statvfs *sv) {
  Reply r = Ask(Join({"statfs", Text(path)}));
  if (r.rc < 0)
    return r.rc;
  auto parsed = r.out.empty() ? std::nullopt : ParseStatvfs(r.out[0]);
  if (!parsed)
    return -EIO;
  *sv = *parsed;
  return 0;
}

int Forwarder::Flush(const char *path, fuse_file_info *fi) {
  return Simple(Join({"flush", Text(path), Fh(fi)}));
}

int Forwarder::Release(const char *path, fuse_file_info *fi) {
  return Simple(Join({"release", Text(path), Fh(fi)}));
}

int Forwarder::Fsync(const char *path, int datasync, fuse_file_info *fi) {
  return Simple(Join({"fsync", Text(path), Num(datasync), Fh(fi)}));
}

int Forwarder::Opendir(const char *path, fuse_file_info *fi) {
  return OpenReply(
      Ask(Join({"opendir", Text(path), "flags=" + Hex(static_cast<uint32_t>(fi->flags))})), fi);
}

// Entries come as "name off stat-or-dash" triples after their count.
int Forwarder::Readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t off,
                       fuse_file_info *fi) {
  Reply r = Ask(Join({"readdir", Text(path), Fh(fi), "-1", "off=" + Num(off)}));
  if (r.rc < 0)
    return r.rc;
  auto count = r.out.empty() ? std::nullopt : sc::ParseNumber(r.out[0]);
  if (!count || r.out.size() != 1 + 3 * *count)
    return -EIO;
  for (size_t i = 1; i < r.out.size(); i += 3) {
    if (r.out[i] == "null")
      continue;
    auto name = sc::Decode(r.out[i]);
    auto entryOff = Signed(r.out[i + 1]);
    std::optional<struct stat> st;
    if (r.out[i + 2] != "-") {
      st = ParseStat(r.out[i + 2]);
      if (!st)
        return -EIO;
      ApplyOwnerAndBlocks(*st, settings_.owner);
    }
    if (!name || !entryOff)
      return -EIO;
    auto flags = st ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
    if (filler(buf, name->c_str(), st ? &*st : nullptr, *entryOff, flags) != 0)
      break;
  }
  return 0;
}

int Forwarder::Releasedir(const char *path, fuse_file_info *fi) {
  return Simple(Join({"releasedir", Text(path), Fh(fi)}));
}

int Forwarder::Fsyncdir(const char *path, int datasync, fuse_file_info *fi) {
  return Simple(Join({"fsyncdir", Text(path), Num(datasync), Fh(fi)}));
}

int Forwarder::Access(const char *path, int mask) {
  return Simple(Join({"access", Text(path), Num(mask)}));
}

// Without utime_omit_ok a FUSE file system gets real times, or "now" for both: the layer
// resolves the markers, so the bridge does too. An omitted time is the one the file has.
int Forwarder::Utimens(const char *path, const struct timespec tv[2], fuse_file_info *fi) {
  if (!tv)
    return Simple(Join({"utimens", Text(path), "null"}));
  if (settings_.utimeOmitOk || (IsNow(tv[0]) && IsNow(tv[1])))
    return Simple(Join({"utimens", Text(path), MarkerField(tv[0]), MarkerField(tv[1])}));
  if (IsOmit(tv[0]) && IsOmit(tv[1]))
    return 0;
  timespec times[2] = {tv[0], tv[1]};
  if (IsOmit(tv[0]) || IsOmit(tv[1])) {
    struct stat st {};
    if (int rc = Getattr(path, &st, fi); rc < 0)
      return rc;
    if (IsOmit(tv[0]))
      times[0] = st.st_atim;
    if (IsOmit(tv[1]))
      times[1] = st.st_mtim;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (timespec &t : times)
    if (IsNow(t))
      t = now;
  return Simple(Join({"utimens", Text(path), TimeField(times[0]), TimeField(times[1])}));
}

fuse_operations Forwarder::Operations() {
  fuse_operations ops{};
  ops.getattr = [](const char *p, struct stat *st, fuse_file_info *fi) {
    return Self().Getattr(p, st, fi);
  };
  ops.readlink = [](const char *p, char *b, size_t n) { return Self().Readlink(p, b, n); };
  ops.mknod = [](const char *p, mode_t m, dev_t d) { return Self().Mknod(p, m, d); };
  ops.mkdir = [](const char *p, mode_t m) { return Self().Mkdir(p, m); };
  ops.unlink = [](const char *p) { return Self().Unlink(p); };
  ops.rmdir = [](const char *p) { return Self().Rmdir(p); };
  ops.symlink = [](const char *t, const char *l) { return Self().Symlink(t, l); };
  ops.rename = [](const char *a, const char *b, unsigned f) { return Self().Rename(a, b, f); };
  ops.link = [](const char *a, const char *b) { return Self().HardLink(a, b); };
  ops.chmod = [](const char *p, mode_t m, fuse_file_info *) { return Self().Chmod(p, m); };
  ops.chown = [](const char *p, uid_t u, gid_t g, fuse_file_info *fi) {
    return Self().Chown(p, u, g, fi);
  };
  ops.truncate = [](const char *p, off_t s, fuse_file_info *fi) {
    return Self().Truncate(p, s, fi);
  };
  ops.open = [](const char *p, fuse_file_info *fi) { return Self().Open(p, fi); };
  ops.read = [](const char *p, char *b, size_t n, off_t o, fuse_file_info *fi) {
    return Self().Read(p, b, n, o, fi);
  };
  ops.write = [](const char *p, const char *b, size_t n, off_t o, fuse_file_info *fi) {
    return Self().Write(p, b, n, o, fi);
  };
  ops.statfs = [](const char *p, struct statvfs *sv) { return Self().Statfs(p, sv); };
  ops.flush = [](const char *p, fuse_file_info *fi) { return Self().Flush(p, fi); };
  ops.release = [](const char *p, fuse_file_info *fi) { return Self().Release(p, fi); };
  ops.fsync = [](const char *p, int d, fuse_file_info *fi) { return Self().Fsync(p, d, fi); };
  ops.opendir = [](const char *p, fuse_file_info *fi) { return Self().Opendir(p, fi); };
  ops.readdir = [](const char *p, void *b, fuse_fill_dir_t f, off_t o, fuse_file_info *fi,
                   fuse_readdir_flags) { return Self().Readdir(p, b, f, o, fi); };
  ops.releasedir = [](const char *p, fuse_file_info *fi) { return Self().Releasedir(p, fi); };
  ops.fsyncdir = [](const char *p, int d, fuse_file_info *fi) { return Self().Fsyncdir(p, d, fi); };
  ops.init = [](fuse_conn_info *, fuse_config *) { return fuse_get_context()->private_data; };
  ops.access = [](const char *p, int m) { return Self().Access(p, m); };
  ops.create = [](const char *p, mode_t m, fuse_file_info *fi) { return Self().Create(p, m, fi); };
  ops.utimens = [](const char *p, const struct timespec tv[2], fuse_file_info *fi) {
    return Self().Utimens(p, tv, fi);
  };
  return ops;
}

} // namespace parlin::bridge
