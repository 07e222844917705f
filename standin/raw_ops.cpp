// Requests that call one of the file system's operations as the controller spells it out, and
// report what the operation did with the records and buffers it was handed.
#include "handlers.h"

#include <cstring>

namespace parlin::standin::internal {
namespace {

// 464 bytes of table over 8 gives 58 slots, few enough for one bit each in a 64-bit mask.
constexpr size_t kSlots = sizeof(abi::fuse_operations) / sizeof(void *);

std::string StatvfsToken(const void *raw) {
  abi::fuse_statvfs v{};
  // Copied into a real record first, so the raw buffer needs no particular alignment or type.
  std::memcpy(&v, raw, sizeof v);
  auto n = [](uint64_t x) { return std::to_string(x); };
  return "bsize=" + n(v.f_bsize) + ",frsize=" + n(v.f_frsize) + ",blocks=" + n(v.f_blocks) +
         ",bfree=" + n(v.f_bfree) + ",bavail=" + n(v.f_bavail) + ",files=" + n(v.f_files) +
         ",ffree=" + n(v.f_ffree) + ",favail=" + n(v.f_favail) + ",fsid=" + n(v.f_fsid) +
         ",flag=" + n(v.f_flag) + ",namemax=" + n(v.f_namemax);
}

// The text up to the first NUL of a C-string buffer; " nonul" follows when there is none.
std::string CStringField(const Guarded &buf) {
  // Searches the whole buffer whatever the call returned, because the operation's result says
  // nothing about where its text ends.
  std::string_view all = buf.view(buf.size());
  size_t nul = all.find('\0');
  // A missing terminator is an answer of its own: the full contents are sent and marked. A buffer
  // of 4 holding "ab", a NUL and one more byte gives just ab.
  if (nul == std::string_view::npos)
    return protocol::Encode(all) + " nonul";
  return protocol::Encode(all.substr(0, nul));
}

// The record is reported after a failed call as well, so the controller can see what the operation
// wrote before it gave up.
std::string StatReply(int rc, const Guarded &buf, bool ex) {
  return std::to_string(rc) + " " + StatToken(buf.view(buf.size()).data(), ex) + buf.Mark();
}

// With the option stat=1, a call that succeeded is followed by the one that asks for the
// entry's attributes: the Linux mount asks for them after every change it makes and after a
// handle's first read, and gets them in the same round trip. The reply ends with that call's result
// and stat. A new file is asked by its name, as any entry, and through its handle only when the
// name no longer finds it: Wine must fetch a fresh handle's descriptor from its server first, which
// costs more than the question.
std::string WithStat(std::string reply, int rc, bool stat, const char *path,
                     abi::fuse_file_info *fi) {
  // rc must be exactly 0, so callers whose success is a count have to convert it first. With
  // neither operation to ask, the reply goes back without the extra fields.
  if (!stat || rc != 0 || !(g.ops.getattr || (fi && g.ops.fgetattr)))
    return reply;
  bool ex = g.statEx;
  // Built on recordStorage, not dataStorage, because OpRead comes here while its reply may still
  // refer to the data buffer.
  Guarded st(StatSize(ex), 0, recordStorage);
  auto *record = reinterpret_cast<abi::fuse_stat *>(st.data());
  // A missing getattr counts as a failure here, which lets the question by handle below take its
  // place.
  int statRc = g.ops.getattr ? g.ops.getattr(path, record) : -layer::kENOSYS;
  if (statRc != 0 && fi && g.ops.fgetattr) {
    // Wipes what the failed getattr may have left, so the record shows only what fgetattr wrote.
    std::memset(record, 0, StatSize(ex));
    statRc = g.ops.fgetattr(path, record, fi);
  }
  AppendField(reply, StatReply(statRc, st, ex));
  return reply;
}

// A change by path, with its attributes when asked.
template <typename Call> Out ChangeByPath(Request &r, const Request::Text &path, Call call) {
  // The option is read before the check, so that a malformed one also stops the change from being
  // made.
  bool stat = r.Option("stat", 0) != 0;
  if (!r.Ok())
    return kBad;
  // The operation is passed in as a callable because it must not run until all fields, the option
  // included, have been parsed.
  int rc = call();
  // No handle is given, so the attributes can only be asked for by path.
  return WithStat(std::to_string(rc), rc, stat, path.c_str(), nullptr);
}

Out OpGetattr(Request &r) {
  auto path = r.NextText();
  if (!r.Ok())
    return kBad;
  bool ex = g.statEx;
  // Sized for the stat the mount agreed on, 128 or 160 bytes, and zeroed so that fields the
  // operation leaves alone read as 0.
  Guarded st(StatSize(ex), 0, recordStorage);
  int rc = g.ops.getattr(path.c_str(), reinterpret_cast<abi::fuse_stat *>(st.data()));
  return StatReply(rc, st, ex);
}

Out OpFgetattr(Request &r) {
  auto path = r.NextText();
  auto fh = r.NextNumber();
  // Fields are taken from the request in the order of these statements, so moving one changes the
  // request's format. The check comes after the last of them and covers them all.
  auto fi = r.FileInfo(fh);
  if (!r.Ok())
    return kBad;
  bool ex = g.statEx;
  Guarded st(StatSize(ex), 0, recordStorage);
  int rc = g.ops.fgetattr(path.c_str(), reinterpret_cast<abi::fuse_stat *>(st.data()), &fi);
  return StatReply(rc, st, ex);
}

Out OpReadlink(Request &r) {
  auto path = r.NextText();
  auto size = r.NextSize();
  if (!r.Ok())
    return kBad;
  // Filled with kCanaryByte, so bytes that the operation does not write keep a known value and
  // cannot pass for its text.
  Guarded buf(size, kCanaryByte, dataStorage);
  int rc = g.ops.readlink(path.c_str(), buf.data(), size);
  return std::to_string(rc) + " " + CStringField(buf) + buf.Mark();
}

Out OpMknod(Request &r) {
  auto path = r.NextText();
  auto mode = r.NextNumber<uint32_t>();
  auto dev = r.NextNumber<uint32_t>();
  // The operation is called only when every field was well formed; otherwise the file system sees
  // nothing of the request.
  return r.Ok() ? std::to_string(g.ops.mknod(path.c_str(), mode, dev)) : kBad;
}

Out OpMkdir(Request &r) {
  auto path = r.NextText();
  auto mode = r.NextNumber<uint32_t>();
  // Nothing runs at this point: the lambda is called inside ChangeByPath once the stat option has
  // been read and checked.
  return ChangeByPath(r, path, [&] { return g.ops.mkdir(path.c_str(), mode); });
}

Out OpUnlink(Request &r) {
  auto path = r.NextText();
  return r.Ok() ? std::to_string(g.ops.unlink(path.c_str())) : kBad;
}

Out OpRmdir(Request &r) {
  auto path = r.NextText();
  return r.Ok() ? std::to_string(g.ops.rmdir(path.c_str())) : kBad;
}

// Serves symlink, rename and link, which share a signature; the member pointer picks the slot at
// compile time. For symlink the first text is the link's target, not a path in the mount.
template <int (*abi::fuse_operations::*Slot)(const char *, const char *)>
Out OpTwoPaths(Request &r) {
  auto a = r.NextText();
  auto b = r.NextText();
  return r.Ok() ? std::to_string((g.ops.*Slot)(a.c_str(), b.c_str())) : kBad;
}

Out OpChmod(Request &r) {
  auto path = r.NextText();
  auto mode = r.NextNumber<uint32_t>();
  return ChangeByPath(r, path, [&] { return g.ops.chmod(path.c_str(), mode); });
}

Out OpChown(Request &r) {
  auto path = r.NextText();
  auto uid = r.NextNumber<uint32_t>();
  auto gid = r.NextNumber<uint32_t>();
  return r.Ok() ? std::to_string(g.ops.chown(path.c_str(), uid, gid)) : kBad;
}

Out OpTruncate(Request &r) {
  auto path = r.NextText();
  // Signed, as in the interface, so a negative size can be passed on to see how the file system
  // answers it.
  auto size = r.NextNumber<int64_t>();
  return ChangeByPath(r, path, [&] { return g.ops.truncate(path.c_str(), size); });
}

Out OpFtruncate(Request &r) {
  auto path = r.NextText();
  auto size = r.NextNumber<int64_t>();
  // The handle comes after the size in this request, and the file info is built from it in the
  // same step.
  auto fi = r.FileInfo(r.NextNumber());
  return r.Ok() ? std::to_string(g.ops.ftruncate(path.c_str(), size, &fi)) : kBad;
}

// The order is result, handle, bits. After a failure the handle and bits are still sent, as the
// operation left them.
std::string FileInfoReply(int rc, const abi::fuse_file_info &fi) {
  return std::to_string(rc) + " " + std::to_string(static_cast<uint64_t>(fi.fh)) + " " +
         protocol::Hex(fi.bits);
}

Out OpOpen(Request &r) {
  auto path = r.NextText();
  auto flags = r.NextNumber<int>();
  if (!r.Ok())
    return kBad;
  // Starts zeroed, so a handle or bit in the reply was set by the operation, and 0 means it left
  // the field alone.
  abi::fuse_file_info fi{};
  fi.flags = flags;
  int rc = g.ops.open(path.c_str(), &fi);
  return FileInfoReply(rc, fi);
}

Out OpCreate(Request &r) {
  auto path = r.NextText();
  auto mode = r.NextNumber<uint32_t>();
  auto flags = r.NextNumber<int>();
  bool stat = r.Option("stat", 0) != 0;
  if (!r.Ok())
    return kBad;
  abi::fuse_file_info fi{};
  fi.flags = flags;
  int rc = g.ops.create(path.c_str(), mode, &fi);
  // The file info goes along, so a new file whose name is already gone can still be asked about
  // through its handle.
  return WithStat(FileInfoReply(rc, fi), rc, stat, path.c_str(), &fi);
}

Out OpOpendir(Request &r) {
  auto path = r.NextText();
  // There is no handle yet; 0 stands in until opendir stores its own.
  auto fi = r.FileInfo(0);
  if (!r.Ok())
    return kBad;
  int rc = g.ops.opendir(path.c_str(), &fi);
  return FileInfoReply(rc, fi);
}

Out OpRead(Request &r) {
  auto path = r.NextText();
  auto size = r.NextSize();
  auto off = r.NextNumber<int64_t>();
  auto fi = r.FileInfo(r.NextNumber());
  bool stat = r.Option("stat", 0) != 0;
  if (!r.Ok())
    return kBad;
  // The buffer has exactly the size the operation is told.
  Guarded buf(size, kCanaryByte, dataStorage);
  int rc = g.ops.read(path.c_str(), buf.data(), size, off, &fi);
  // A read returns a byte count, while WithStat goes on only for 0. So any count is turned into 0
  // below: 4096 becomes 0 and asks for the attributes, while -2 stays -2 and does not.
  Out out = DataReply(rc, buf);
  // By name, as the getattr the kernel makes after a read asks.
  out.head = WithStat(std::move(out.head), rc < 0 ? rc : 0, stat, path.c_str(), nullptr);
  return out;
}

Out OpWrite(Request &r) {
  auto path = r.NextText();
  auto off = r.NextNumber<int64_t>();
  // The handle precedes the data in the request, but the file info is built only after both have
  // been taken.
  auto fh = r.NextNumber();
  auto data = r.NextText();
  auto fi = r.FileInfo(fh);
  if (!r.Ok())
    return kBad;
  // The length comes from the field and not from a terminator, so data with NUL bytes in it is
  // written whole.
  return std::to_string(g.ops.write(path.c_str(), data.c_str(), data.size(), off, &fi));
}

Out OpStatfs(Request &r) {
  auto path = r.NextText();
  if (!r.Ok())
    return kBad;
  // Zeroed, so a field that the file system does not fill in is reported as 0.
  Guarded buf(sizeof(abi::fuse_statvfs), 0, recordStorage);
  int rc = g.ops.statfs(path.c_str(), reinterpret_cast<abi::fuse_statvfs *>(buf.data()));
  return std::to_string(rc) + " " + StatvfsToken(buf.data()) + buf.Mark();
}

template <int (*abi::fuse_operations::*Slot)(const char *, abi::fuse_file_info *)>
Out OpWithFileInfo(Request &r) {
  // Used for flush and releasedir, which need just a path and a handle. release has a handler of
  // its own because of its option.
  auto path = r.NextText();
  auto fi = r.FileInfo(r.NextNumber());
  return r.Ok() ? std::to_string((g.ops.*Slot)(path.c_str(), &fi)) : kBad;
}

// With flush=1, the flush that comes with every close is made first, in the same round trip;
// its result is not reported, as a close does not report it.
Out OpRelease(Request &r) {
  auto path = r.NextText();
  auto fi = r.FileInfo(r.NextNumber());
  bool flush = r.Option("flush", 0) != 0;
  if (!r.Ok())
    return kBad;
  // Only release's slot was checked before this handler ran, so flush needs its own test. Both
  // calls get the same file info, and a failed flush does not keep release from running.
  if (flush && g.ops.flush)
    g.ops.flush(path.c_str(), &fi);
  return std::to_string(g.ops.release(path.c_str(), &fi));
}

template <int (*abi::fuse_operations::*Slot)(const char *, int, abi::fuse_file_info *)>
Out OpSync(Request &r) {
  auto path = r.NextText();
  // Nonzero asks for the data alone to be synced, without metadata that is not needed to read it
  // back.
  auto datasync = r.NextNumber<int>();
  auto fi = r.FileInfo(r.NextNumber());
  return r.Ok() ? std::to_string((g.ops.*Slot)(path.c_str(), datasync, &fi)) : kBad;
}

Out OpSetxattr(Request &r) {
  auto path = r.NextText();
  auto name = r.NextText();
  auto value = r.NextText();
  auto flags = r.NextNumber<int>();
  if (!r.Ok())
    return kBad;
  // The value's length is passed separately, so it may be empty or contain NUL bytes.
  return std::to_string(
      g.ops.setxattr(path.c_str(), name.c_str(), value.c_str(), value.size(), flags));
}

Out OpGetxattr(Request &r) {
  auto path = r.NextText();
  auto name = r.NextText();
  auto size = r.NextSize();
  if (!r.Ok())
    return kBad;
  Guarded buf(size, kCanaryByte, dataStorage);
  // Size 0 goes with a null buffer, the usual way to ask how long the value is; the result is then
  // a length with no data behind it.
  int rc = g.ops.getxattr(path.c_str(), name.c_str(), size ? buf.data() : nullptr, size);
  return DataReply(rc, buf);
}

Out OpListxattr(Request &r) {
  auto path = r.NextText();
  auto size = r.NextSize();
  if (!r.Ok())
    return kBad;
  Guarded buf(size, kCanaryByte, dataStorage);
  // The same question as in getxattr when size is 0: a null buffer, and the length of the whole
  // list as the answer.
  int rc = g.ops.listxattr(path.c_str(), size ? buf.data() : nullptr, size);
  return DataReply(rc, buf);
}

Out OpRemovexattr(Request &r) {
  auto path = r.NextText();
  auto name = r.NextText();
  return r.Ok() ? std::to_string(g.ops.removexattr(path.c_str(), name.c_str())) : kBad;
}

// What readdir's filler saw; the buffer handed to readdir points here.
struct DirCollector {
  // Lets the filler recognise its own collector before it uses the rest of it.
  static constexpr uint32_t kMagic = 0x5EADD1E5;
  uint32_t magic = kMagic;
  // How many entries the filler accepts; a negative number means no limit.
  int64_t limit = -1;
  // Counts refused calls too, so it can exceed limit and shows whether readdir went on after being
  // told to stop.
  int64_t calls = 0;
  bool ex = false;
  std::string entries;
};

// Stands in for the layer's own filler. A nonzero result tells the file system that the buffer is
// full and it should stop.
int Filler(void *buf, const char *name, const abi::fuse_stat *st, int64_t off) {
  auto *c = static_cast<DirCollector *>(buf);
  if (!c || c->magic != DirCollector::kMagic) {
    EmitError("readdir filler called with a foreign buffer");
    return 1;
  }
  // The entry is recorded before it is accepted or refused, so the reply shows the refused one as
  // well.
  AppendField(c->entries, name ? protocol::Encode(name) : std::string("null"));
  AppendField(c->entries, std::to_string(off));
  // A file system may pass no stat with a name; that is shown as a dash, apart from a stat full of
  // zeros.
  AppendField(c->entries, st ? StatToken(st, c->ex) : std::string("-"));
  // Compared before counting: with limit 2, the calls that find 0 and 1 are accepted, the one that
  // finds 2 gets 1, and calls ends at 3. With limit 0 the first entry is refused.
  bool accept = c->limit < 0 || c->calls < c->limit;
  ++c->calls;
  return accept ? 0 : 1;
}

Out OpReaddir(Request &r) {
  auto path = r.NextText();
  auto fh = r.NextNumber();
  auto limit = r.NextNumber<int64_t>();
  auto off = r.Option<int64_t>("off", 0);
  auto fi = r.FileInfo(fh);
  if (!r.Ok())
    return kBad;
  // Lives on this stack frame, so the filler may be called only until readdir returns.
  DirCollector c;
  c.limit = limit;
  c.ex = g.statEx;
  int rc = g.ops.readdir(path.c_str(), &c, Filler, off, &fi);
  // No space is added before the entries: AppendField has already put a separator in front of each
  // field.
  return std::to_string(rc) + " " + std::to_string(c.calls) + c.entries;
}

Out OpAccess(Request &r) {
  auto path = r.NextText();
  auto mask = r.NextNumber<int>();
  return r.Ok() ? std::to_string(g.ops.access(path.c_str(), mask)) : kBad;
}

Out OpUtimens(Request &r) {
  auto path = r.NextText();
  abi::fuse_timespec tv[2]{};
  // A null in place of the times becomes a null pointer, which by the POSIX rule means the current
  // time. Otherwise two times follow, access and then modification.
  bool none = r.NextIsNull();
  if (!none) {
    for (auto &t : tv) {
      auto parsed = r.NextTime();
      t = {parsed.sec, parsed.nsec};
    }
  }
  return ChangeByPath(r, path, [&] { return g.ops.utimens(path.c_str(), none ? nullptr : tv); });
}

Out OpGetpath(Request &r) {
  auto path = r.NextText();
  auto size = r.NextSize();
  auto fi = r.FileInfo(r.NextNumber());
  if (!r.Ok())
    return kBad;
  Guarded buf(size, kCanaryByte, dataStorage);
  // The file info lets the file system find the entry by its handle, and the path it reports comes
  // back in the buffer.
  int rc = g.ops.getpath(path.c_str(), buf.data(), size, &fi);
  return std::to_string(rc) + " " + CStringField(buf) + buf.Mark();
}

template <int (*abi::fuse_operations::*Slot)(const char *, const abi::fuse_timespec *)>
Out OpSetTime(Request &r) {
  auto path = r.NextText();
  abi::fuse_timespec ts{};
  // As in utimens a null is passed on as a null pointer, but here a single time follows, not a
  // pair.
  bool none = r.NextIsNull();
  if (!none) {
    auto parsed = r.NextTime();
    ts = {parsed.sec, parsed.nsec};
  }
  return r.Ok() ? std::to_string((g.ops.*Slot)(path.c_str(), none ? nullptr : &ts)) : kBad;
}

Out OpChflags(Request &r) {
  auto path = r.NextText();
  auto flags = r.NextNumber<uint32_t>();
  return r.Ok() ? std::to_string(g.ops.chflags(path.c_str(), flags)) : kBad;
}

struct OpEntry {
  std::string_view name;
  // Index of the 8-byte word in fuse_operations, which HandleRequest tests before it calls the
  // handler.
  size_t slot;
  Handler handler;
};

using Ops = abi::fuse_operations;
// The slot of an operation, so that a null slot can be told apart from an unknown name.
#define OP(name, handler)                                                                          \
  OpEntry { #name, offsetof(Ops, name) / sizeof(void *), handler }
// Slots come from the member's offset, so open is 112 / 8 = 14 and the order of rows does not
// matter. init and destroy have no row, because the mount's own life cycle calls them.
const OpEntry kOps[] = {
    OP(getattr, OpGetattr),
    OP(readlink, OpReadlink),
    OP(mknod, OpMknod),
    OP(mkdir, OpMkdir),
    OP(unlink, OpUnlink),
    OP(rmdir, OpRmdir),
    OP(symlink, OpTwoPaths<&Ops::symlink>),
    OP(rename, OpTwoPaths<&Ops::rename>),
    OP(link, OpTwoPaths<&Ops::link>),
    OP(chmod, OpChmod),
    OP(chown, OpChown),
    OP(truncate, OpTruncate),
    OP(open, OpOpen),
    OP(read, OpRead),
    OP(write, OpWrite),
    OP(statfs, OpStatfs),
    OP(flush, OpWithFileInfo<&Ops::flush>),
    OP(release, OpRelease),
    OP(fsync, OpSync<&Ops::fsync>),
    OP(setxattr, OpSetxattr),
    OP(getxattr, OpGetxattr),
    OP(listxattr, OpListxattr),
    OP(removexattr, OpRemovexattr),
    OP(opendir, OpOpendir),
    OP(readdir, OpReaddir),
    OP(releasedir, OpWithFileInfo<&Ops::releasedir>),
    OP(fsyncdir, OpSync<&Ops::fsyncdir>),
    OP(access, OpAccess),
    OP(create, OpCreate),
    OP(ftruncate, OpFtruncate),
    OP(fgetattr, OpFgetattr),
    OP(utimens, OpUtimens),
    OP(getpath, OpGetpath),
    OP(setchgtime, OpSetTime<&Ops::setchgtime>),
    OP(setcrtime, OpSetTime<&Ops::setcrtime>),
    OP(chflags, OpChflags),
};
#undef OP

} // namespace

uint64_t SlotWord(size_t slot) {
  uint64_t word = 0;
  // Read as plain bytes because the slots have different types and one is not a pointer. slot must
  // be below kSlots. Slots beyond the size the program gave read as 0, since the table is cleared
  // before its part is copied in.
  std::memcpy(&word, reinterpret_cast<const char *>(&g.ops) + slot * sizeof word, sizeof word);
  return word;
}

uint64_t SlotMask() {
  uint64_t mask = 0;
  // Bit i stands for slot i: a program with only getattr (0) and open (14) gives 0x4001. The flags
  // word is left out, as a set flag there would look like an operation.
  for (size_t i = 0; i < kSlots; ++i)
    if (i != kFlagSlot && SlotWord(i) != 0)
      mask |= uint64_t{1} << i;
  return mask;
}

Out HandleRequest(const std::vector<std::string_view> &fields,
                  std::optional<std::string_view> tail) {
  // Needs at least one field, the id; it is put in front of every answer, refusals included, so
  // the controller can match them up.
  std::string id(fields[0]);
  auto reply = [&](Out out) {
    out.head = id + " " + out.head;
    return out;
  };
  if (fields.size() < 2)
    return reply(kBad);
  // Handlers see only what follows the id and the name: from 7, getattr and /a they get /a.
  std::vector<std::string_view> args(fields.begin() + 2, fields.end());
  // Tried first, so a Windows-level request wins if an operation has the same name. The slot test
  // below does not apply to it, since it may use several operations.
  if (Handler windows = WindowsRequest(fields[1])) {
    Request r(std::move(args), tail);
    return reply(windows(r));
  }
  auto op = std::find_if(std::begin(kOps), std::end(kOps),
                         [&](const OpEntry &e) { return e.name == fields[1]; });
  if (op == std::end(kOps))
    return reply(kBad);
  // This is why the handlers call their own slot without testing it. A handler that calls a second
  // operation, as WithStat and OpRelease do, has to test that one itself.
  if (SlotWord(op->slot) == 0)
    return reply("absent");
  Request r(std::move(args), tail);
  return reply(op->handler(r));
}

} // namespace parlin::standin::internal
