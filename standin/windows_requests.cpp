// Windows-level requests: what the real layer makes of a Windows program's request, as the
// sequences of file system calls it sends. Handles are the stand-in's own; each remembers the
// path it was opened with, which the layer never updates (not even after a rename).
#include "handlers.h"

#include "protocol/mount_path.h"

#include <cstring>
#include <map>

namespace parlin::standin::internal {
namespace {

struct WinHandle {
  std::string path;
  abi::fuse_file_info fi{};
  enum class Kind { kFile, kDir, kLink } kind = Kind::kFile;
  bool append = false;
};

// What all handles of one file share, as the Windows file object does.
struct OpenFile {
  int count = 0;
  bool deletePending = false;
};

struct WinState {
  SlimLock lock;
  std::map<uint64_t, WinHandle> handles;
  std::map<std::string, OpenFile> files;
  uint64_t next = 1;
};
WinState win;

std::string FileKey(const std::string &path) {
  if (!g.caseInsensitive)
    return path;
  std::string key = path;
  for (char &c : key)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return key;
}

uint64_t AddHandle(WinHandle h, bool deleteOnClose) {
  Held held(win.lock);
  OpenFile &file = win.files[FileKey(h.path)];
  ++file.count;
  file.deletePending = file.deletePending || deleteOnClose;
  uint64_t id = win.next++;
  win.handles.emplace(id, std::move(h));
  return id;
}

std::optional<WinHandle> FindHandle(uint64_t id) {
  Held held(win.lock);
  auto it = win.handles.find(id);
  if (it == win.handles.end())
    return std::nullopt;
  return it->second;
}

int CallGetattr(const std::string &path, abi::fuse_stat_ex &st) {
  st = {};
  return g.ops.getattr ? g.ops.getattr(path.c_str(), &st.st) : -layer::kENOSYS;
}

// The layer asks getattr about a directory, and about a file when the file system has no
// fgetattr.
int CallFgetattr(const WinHandle &h, abi::fuse_stat_ex &st) {
  st = {};
  abi::fuse_file_info fi = h.fi;
  if (!g.ops.fgetattr || h.kind != WinHandle::Kind::kFile)
    return CallGetattr(h.path, st);
  return g.ops.fgetattr(h.path.c_str(), &st.st, &fi);
}

bool IsDir(const abi::fuse_stat_ex &st) { return (st.st.st_mode & abi::kSIfMt) == abi::kSIfDir; }
bool IsLink(const abi::fuse_stat_ex &st) { return (st.st.st_mode & abi::kSIfMt) == abi::kSIfLnk; }

// Calls through a handle: the layer skips an operation the file system does not have.
template <typename... A> int Through(int (*op)(const char *, A...), const WinHandle &h, A... args) {
  return op ? op(h.path.c_str(), args...) : 0;
}

int CallChflags(const std::string &path, std::optional<uint64_t> flags) {
  if (!flags || !g.statEx || !g.ops.chflags)
    return 0;
  return g.ops.chflags(path.c_str(), static_cast<uint32_t>(*flags));
}

// Closes what an open left behind when a later step of the same request failed.
void Abandon(WinHandle &h) {
  if (h.kind == WinHandle::Kind::kDir) {
    Through(g.ops.releasedir, h, &h.fi);
  } else if (h.kind == WinHandle::Kind::kFile) {
    Through(g.ops.flush, h, &h.fi);
    Through(g.ops.release, h, &h.fi);
  }
}

std::string HandleReply(int rc, uint64_t id) {
  return std::to_string(rc) + " " + std::to_string(id);
}

// The layer asks for the name as the file system spells it after every open; Windows gets
// that answer, the calls through the handle keep the path they were opened with.
void CallGetpath(const std::string &path, abi::fuse_file_info &fi) {
  if (!g.ops.getpath)
    return;
  std::vector<char> buf(kProbeLinkSize, 0);
  g.ops.getpath(path.c_str(), buf.data(), buf.size(), &fi);
}

// What a Windows open carries beyond its path and disposition.
struct OpenRequest {
  int access = abi::kORdWr;
  bool append = false;
  bool deleteOnClose = false;
  uint32_t mode = 0x1ff;
  // In st_flags numbering; none named (a plain FILE_ATTRIBUTE_NORMAL) means no chflags.
  std::optional<uint64_t> attrs;
};

OpenRequest OpenOptions(Request &r) {
  OpenRequest o;
  o.append = r.Option("append", 0) != 0;
  o.access = o.append ? abi::kOWrOnly : r.Option<int>("access", abi::kORdWr);
  o.deleteOnClose = r.Option("delete", 0) != 0;
  o.mode = r.Option<uint32_t>("mode", 0x1ff);
  o.attrs = r.OptionalNumber("attrs");
  return o;
}

// Opens an existing entry: getattr for the security check (and the delete check when the open
// asks for delete-on-close), getattr again for the open itself, then open, opendir or nothing
// for a link, and getpath.
int OpenExisting(const std::string &path, const OpenRequest &o, WinHandle &h) {
  abi::fuse_stat_ex st{};
  if (int rc = CallGetattr(path, st); rc != 0)
    return rc;
  if (o.deleteOnClose && g.deleteAccess && g.ops.access) {
    if (int rc = g.ops.access(path.c_str(), abi::kDeleteOk); rc != 0)
      return rc;
  }
  if (int rc = CallGetattr(path, st); rc != 0)
    return rc;
  h.path = path;
  h.fi = {};
  h.fi.flags = o.access;
  h.append = o.append;
  if (IsLink(st)) {
    h.kind = WinHandle::Kind::kLink;
    return 0;
  }
  int rc;
  if (IsDir(st)) {
    h.kind = WinHandle::Kind::kDir;
    rc = g.ops.opendir ? g.ops.opendir(path.c_str(), &h.fi) : 0;
  } else {
    h.kind = WinHandle::Kind::kFile;
    rc = g.ops.open ? g.ops.open(path.c_str(), &h.fi) : -layer::kENOSYS;
  }
  if (rc == 0)
    CallGetpath(path, h.fi);
  return rc;
}

// The end of every create: the attributes asked for, the owner (the requesting program's uid
// and gid; the result is not looked at), the entry's information, its spelling.
int FinishCreate(WinHandle &h, const OpenRequest &o) {
  int rc = CallChflags(h.path, o.attrs);
  if (rc == 0 && g.ops.chown) {
    Identity id = CurrentIdentity();
    g.ops.chown(h.path.c_str(), id.uid, id.gid);
  }
  abi::fuse_stat_ex st{};
  if (rc == 0)
    rc = CallFgetattr(h, st);
  if (rc == 0)
    CallGetpath(h.path, h.fi);
  return rc;
}

// A new file: the parent's security, then the exclusive create, which refuses an existing
// name; after a collision the layer looks the name up.
int CreateNew(const std::string &path, const OpenRequest &o, WinHandle &h) {
  abi::fuse_stat_ex parent{};
  if (int rc = CallGetattr(protocol::ParentOf(path), parent); rc != 0)
    return rc;
  h.path = path;
  h.append = o.append;
  h.kind = WinHandle::Kind::kFile;
  h.fi = {};
  h.fi.flags = abi::kCreateFlags;
  int rc = g.ops.create ? g.ops.create(path.c_str(), o.mode, &h.fi) : -layer::kENOSYS;
  if (rc == -layer::kEEXIST) {
    abi::fuse_stat_ex existing{};
    CallGetattr(path, existing);
  }
  if (rc != 0)
    return rc;
  if (rc = FinishCreate(h, o); rc != 0)
    Abandon(h);
  return rc;
}

// Emptying an open file: ftruncate to 0, the attributes asked for, fgetattr.
int Overwrite(WinHandle &h, const OpenRequest &o) {
  int rc = -layer::kEISDIR;
  if (h.kind == WinHandle::Kind::kFile)
    rc = g.ops.ftruncate  ? g.ops.ftruncate(h.path.c_str(), 0, &h.fi)
         : g.ops.truncate ? g.ops.truncate(h.path.c_str(), 0)
                          : -layer::kENOSYS;
  if (rc == 0)
    rc = CallChflags(h.path, o.attrs);
  abi::fuse_stat_ex st{};
  if (rc == 0)
    rc = CallFgetattr(h, st);
  if (rc != 0)
    Abandon(h);
  return rc;
}

enum class Disposition { kCreateNew, kCreateAlways, kOpenExisting, kOpenAlways, kTruncate };

// CreateFileW's dispositions as the layer serves them: an "always" one tries the open first
// and creates only a name that was not found.
int CreateFile(const std::string &path, Disposition d, const OpenRequest &o, WinHandle &h) {
  if (d == Disposition::kCreateNew)
    return CreateNew(path, o, h);
  int rc = OpenExisting(path, o, h);
  if (rc == -layer::kENOENT && (d == Disposition::kCreateAlways || d == Disposition::kOpenAlways))
    return CreateNew(path, o, h);
  if (rc != 0)
    return rc;
  if (d == Disposition::kCreateAlways || d == Disposition::kTruncate)
    return Overwrite(h, o);
  return 0;
}

Out WinCreateFileAs(Request &r, std::optional<Disposition> d) {
  auto path = r.NextText();
  if (!d) {
    static const std::map<std::string, Disposition, std::less<>> kNames = {
        {"CREATE_NEW", Disposition::kCreateNew},
        {"CREATE_ALWAYS", Disposition::kCreateAlways},
        {"OPEN_EXISTING", Disposition::kOpenExisting},
        {"OPEN_ALWAYS", Disposition::kOpenAlways},
        {"TRUNCATE_EXISTING", Disposition::kTruncate}};
    auto name = r.NextText();
    if (auto it = kNames.find(name.str()); name && it != kNames.end())
      d = it->second;
  }
  OpenRequest o = OpenOptions(r);
  if (!r.Ok() || !path || !d)
    return kBad;
  WinHandle h;
  if (int rc = CreateFile(path.str(), *d, o, h); rc != 0)
    return HandleReply(rc, 0);
  return HandleReply(0, AddHandle(std::move(h), o.deleteOnClose));
}

Out WinCreateFile(Request &r) { return WinCreateFileAs(r, std::nullopt); }
Out WinOpen(Request &r) { return WinCreateFileAs(r, Disposition::kOpenExisting); }
Out WinCreate(Request &r) { return WinCreateFileAs(r, Disposition::kCreateNew); }
Out WinOverwrite(Request &r) { return WinCreateFileAs(r, Disposition::kTruncate); }

// CreateDirectoryW: the parent's security, mkdir, then the open and the end of every create
// (a directory names its attribute, so chflags always comes).
Out WinMkdir(Request &r) {
  auto path = r.NextText();
  OpenRequest o;
  o.mode = r.Option<uint32_t>("mode", 0x1ff);
  o.attrs = r.Option("attrs", 0);
  if (!r.Ok() || !path)
    return kBad;
  abi::fuse_stat_ex parent{};
  if (int rc = CallGetattr(protocol::ParentOf(path.str()), parent); rc != 0)
    return HandleReply(rc, 0);
  if (int rc = g.ops.mkdir ? g.ops.mkdir(path.c_str(), o.mode) : -layer::kENOSYS; rc != 0)
    return HandleReply(rc, 0);
  WinHandle h;
  h.path = path.str();
  h.kind = WinHandle::Kind::kDir;
  if (int rc = g.ops.opendir ? g.ops.opendir(h.path.c_str(), &h.fi) : 0; rc != 0)
    return HandleReply(rc, 0);
  if (int rc = FinishCreate(h, o); rc != 0) {
    Abandon(h);
    return HandleReply(rc, 0);
  }
  return HandleReply(0, AddHandle(std::move(h), false));
}

// The handle named by the next field; `bad` when there is none such.
struct HandleArg {
  uint64_t id = 0;
  std::optional<WinHandle> h;
};

HandleArg NextHandle(Request &r) {
  HandleArg a;
  a.id = r.NextNumber();
  a.h = FindHandle(a.id);
  return a;
}

Out WinRead(Request &r) {
  auto a = NextHandle(r);
  auto size = r.NextSize();
  auto off = r.NextNumber<int64_t>();
  if (!r.Ok() || !a.h)
    return kBad;
  Guarded buf(size, kCanaryByte, dataStorage);
  int rc =
      g.ops.read ? g.ops.read(a.h->path.c_str(), buf.data(), size, off, &a.h->fi) : -layer::kENOSYS;
  return DataReply(rc, buf);
}

// Every write is preceded by fgetattr; a write to the end of the file (an append-only handle,
// or the offset `end`) takes its offset from that answer.
Out WinWrite(Request &r) {
  auto a = NextHandle(r);
  auto where = r.NextText();
  auto data = r.NextText();
  if (!r.Ok() || !a.h || !where)
    return kBad;
  bool toEnd = a.h->append || where.str() == "end";
  auto off = toEnd ? std::optional<uint64_t>(0) : protocol::ParseNumber(where.str());
  if (!off)
    return kBad;
  abi::fuse_stat_ex st{};
  if (int rc = CallFgetattr(*a.h, st); rc != 0)
    return std::to_string(rc);
  int64_t at = toEnd ? st.st.st_size : static_cast<int64_t>(*off);
  return std::to_string(
      g.ops.write ? g.ops.write(a.h->path.c_str(), data.c_str(), data.size(), at, &a.h->fi)
                  : -layer::kENOSYS);
}

// FlushFileBuffers.
Out WinFlush(Request &r) {
  auto a = NextHandle(r);
  if (!r.Ok() || !a.h)
    return kBad;
  if (int rc = Through(g.ops.fsync, *a.h, 0, &a.h->fi); rc != 0)
    return std::to_string(rc);
  abi::fuse_stat_ex st{};
  return std::to_string(CallFgetattr(*a.h, st));
}

Out WinGetinfo(Request &r) {
  auto a = NextHandle(r);
  if (!r.Ok() || !a.h)
    return kBad;
  abi::fuse_stat_ex st{};
  int rc = CallFgetattr(*a.h, st);
  return std::to_string(rc) + " " + StatToken(&st, g.statEx);
}

Out WinSetsize(Request &r) {
  auto a = NextHandle(r);
  auto size = r.NextNumber<int64_t>();
  if (!r.Ok() || !a.h)
    return kBad;
  if (g.ops.ftruncate)
    return std::to_string(g.ops.ftruncate(a.h->path.c_str(), size, &a.h->fi));
  return std::to_string(g.ops.truncate ? g.ops.truncate(a.h->path.c_str(), size) : -layer::kENOSYS);
}

// Attributes and times, each only when asked, in the layer's order, then fgetattr.
Out WinSetinfo(Request &r) {
  auto a = NextHandle(r);
  auto attrs = r.OptionalNumber("attrs");
  auto atime = r.OptionalTime("atime");
  auto mtime = r.OptionalTime("mtime");
  auto crtime = r.OptionalTime("crtime");
  auto ctime = r.OptionalTime("ctime");
  if (!r.Ok() || !a.h)
    return kBad;
  const std::string &path = a.h->path;
  if (attrs) {
    if (int rc = CallChflags(path, attrs); rc != 0)
      return std::to_string(rc);
  }
  auto ts = [](const std::optional<protocol::Time> &t) {
    return t ? abi::fuse_timespec{t->sec, t->nsec} : abi::fuse_timespec{0, protocol::kUtimeOmit};
  };
  if ((atime || mtime) && g.ops.utimens) {
    abi::fuse_timespec tv[2] = {ts(atime), ts(mtime)};
    if (int rc = g.ops.utimens(path.c_str(), tv); rc != 0)
      return std::to_string(rc);
  }
  if (crtime && g.ops.setcrtime) {
    abi::fuse_timespec t = ts(crtime);
    if (int rc = g.ops.setcrtime(path.c_str(), &t); rc != 0)
      return std::to_string(rc);
  }
  if (ctime && g.ops.setchgtime) {
    abi::fuse_timespec t = ts(ctime);
    if (int rc = g.ops.setchgtime(path.c_str(), &t); rc != 0)
      return std::to_string(rc);
  }
  abi::fuse_stat_ex st{};
  return std::to_string(CallFgetattr(*a.h, st));
}

// One scan of a directory as the layer makes it: readdir from offset 0, accepting every entry.
struct Listing {
  static constexpr uint32_t kMagic = 0x11571196;
  uint32_t magic = kMagic;
  bool ex = false;
  std::vector<std::pair<std::string, std::optional<abi::fuse_stat_ex>>> entries;
};

int ListFiller(void *buf, const char *name, const abi::fuse_stat *st, int64_t) {
  auto *l = static_cast<Listing *>(buf);
  if (!l || l->magic != Listing::kMagic || !name) {
    EmitError("readdir filler called with a foreign buffer or a null name");
    return 1;
  }
  std::optional<abi::fuse_stat_ex> copy;
  if (st) {
    copy.emplace();
    std::memcpy(&*copy, st, StatSize(l->ex));
  }
  l->entries.emplace_back(name, copy);
  return 0;
}

int Scan(const WinHandle &h, Listing &l) {
  l.ex = g.statEx;
  abi::fuse_file_info fi = h.fi;
  return g.ops.readdir ? g.ops.readdir(h.path.c_str(), &l, ListFiller, 0, &fi) : -layer::kENOSYS;
}

bool IsDotOrDotDot(const std::string &name) { return name == "." || name == ".."; }

std::string Child(const std::string &dir, const std::string &name) {
  if (name == ".")
    return dir;
  if (name == "..")
    return protocol::ParentOf(dir);
  return protocol::ChildOf(dir, name);
}

// Lists with the information Windows gets: the filler's stat, or getattr for an entry that
// came without one or is a link; the root has no "." and "..".
Out WinList(Request &r) {
  auto a = NextHandle(r);
  if (!r.Ok() || !a.h)
    return kBad;
  Listing l;
  if (int rc = Scan(*a.h, l); rc != 0)
    return std::to_string(rc);
  std::string out;
  size_t count = 0;
  for (auto &[name, st] : l.entries) {
    if (a.h->path == "/" && IsDotOrDotDot(name))
      continue;
    std::string info;
    if (!st || IsLink(*st)) {
      abi::fuse_stat_ex own{};
      int rc = CallGetattr(Child(a.h->path, name), own);
      info = rc == 0 ? StatToken(&own, g.statEx) : "rc=" + std::to_string(rc);
    } else {
      info = StatToken(&*st, g.statEx);
    }
    AppendField(out, protocol::Encode(name));
    AppendField(out, info);
    ++count;
  }
  return "0 " + std::to_string(count) + out;
}

// A directory may be deleted only when it is empty; the layer learns it from a scan.
int EmptinessCheck(const WinHandle &h) {
  if (h.kind != WinHandle::Kind::kDir)
    return 0;
  Listing l;
  if (int rc = Scan(h, l); rc != 0)
    return rc;
  for (const auto &entry : l.entries)
    if (!IsDotOrDotDot(entry.first))
      return -layer::kENOTEMPTY;
  return 0;
}

// Marks the file for deletion at its last close (FileDispositionInformation).
Out WinDelete(Request &r) {
  auto a = NextHandle(r);
  if (!r.Ok() || !a.h)
    return kBad;
  abi::fuse_stat_ex st{};
  if (int rc = CallFgetattr(*a.h, st); rc != 0)
    return std::to_string(rc);
  if (g.deleteAccess && g.ops.access) {
    if (int rc = g.ops.access(a.h->path.c_str(), abi::kDeleteOk); rc != 0)
      return std::to_string(rc);
  }
  if (int rc = EmptinessCheck(*a.h); rc != 0)
    return std::to_string(rc);
  Held held(win.lock);
  win.files[FileKey(a.h->path)].deletePending = true;
  return std::to_string(0);
}

bool SameIgnoringCase(const std::string &a, const std::string &b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// FileRenameInformation. Windows first opens the new name's directory; the layer then looks
// the new name up for its access check (again for the delete check of a name to replace) and
// once more itself, and refuses what Windows refuses. The handle keeps its old path.
int Rename(const WinHandle &h, const std::string &to, bool replace) {
  WinHandle dir;
  OpenRequest readOnly;
  readOnly.access = abi::kORdOnly;
  if (int rc = OpenExisting(protocol::ParentOf(to), readOnly, dir); rc != 0)
    return rc;
  bool caseOnly = g.caseInsensitive && SameIgnoringCase(h.path, to);
  abi::fuse_stat_ex st{};
  int rc = 0;
  if (CallGetattr(to, st) == 0 && replace)
    CallGetattr(to, st);
  if (CallGetattr(to, st) == 0 && !caseOnly)
    rc = !replace ? -layer::kEEXIST : IsDir(st) ? -layer::kEACCES : 0;
  if (rc == 0)
    rc = g.ops.rename ? g.ops.rename(h.path.c_str(), to.c_str()) : -layer::kENOSYS;
  Abandon(dir);
  return rc;
}

Out WinRename(Request &r) {
  auto a = NextHandle(r);
  auto to = r.NextText();
  bool replace = r.Option("replace", 0) != 0;
  if (!r.Ok() || !a.h || !to)
    return kBad;
  return std::to_string(Rename(*a.h, to.str(), replace));
}

// CloseHandle. At the last close of a file marked for deletion the entry goes first (its
// result is not looked at: Windows has already been told yes), then flush and release, on
// every close, written to or not; a directory gets releasedir.
Out WinClose(Request &r) {
  auto id = r.NextNumber();
  if (!r.Ok())
    return kBad;
  WinHandle h;
  bool remove = false;
  {
    Held held(win.lock);
    auto it = win.handles.find(id);
    if (it == win.handles.end())
      return kBad;
    h = std::move(it->second);
    win.handles.erase(it);
    auto file = win.files.find(FileKey(h.path));
    if (--file->second.count == 0) {
      remove = file->second.deletePending;
      win.files.erase(file);
    }
  }
  std::string deleted = "-";
  if (remove) {
    if (h.kind == WinHandle::Kind::kDir) {
      deleted = std::to_string(g.ops.rmdir ? g.ops.rmdir(h.path.c_str()) : -layer::kENOSYS);
    } else {
      deleted = std::to_string(g.ops.unlink ? g.ops.unlink(h.path.c_str()) : -layer::kENOSYS);
    }
  }
  if (h.kind == WinHandle::Kind::kDir) {
    Through(g.ops.releasedir, h, &h.fi);
  } else if (h.kind == WinHandle::Kind::kFile) {
    Through(g.ops.flush, h, &h.fi);
    Through(g.ops.release, h, &h.fi);
  }
  return "0 " + deleted;
}

struct WinEntry {
  std::string_view name;
  Handler handler;
};
const WinEntry kWinOps[] = {
    {"win.createfile", WinCreateFile}, {"win.open", WinOpen},           {"win.create", WinCreate},
    {"win.mkdir", WinMkdir},           {"win.overwrite", WinOverwrite}, {"win.read", WinRead},
    {"win.write", WinWrite},           {"win.flush", WinFlush},         {"win.getinfo", WinGetinfo},
    {"win.setsize", WinSetsize},       {"win.setinfo", WinSetinfo},     {"win.list", WinList},
    {"win.delete", WinDelete},         {"win.rename", WinRename},       {"win.close", WinClose},
};

} // namespace

Handler WindowsRequest(std::string_view name) {
  auto op = std::find_if(std::begin(kWinOps), std::end(kWinOps),
                         [&](const WinEntry &e) { return e.name == name; });
  return op == std::end(kWinOps) ? nullptr : op->handler;
}

} // namespace parlin::standin::internal
