// The stand-in layer on its own: loaded into this process and driven through its protocol
// with a fake file system, so that tests of parlin can trust what it reports.
#include "protocol/codec.h"
#include "protocol/frames.h"
#include "standin/layer_abi.h"
#include "standin_controller.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace abi = parlin::standin::abi;
namespace pt = parlin::testing;
namespace protocol = parlin::protocol;
using namespace std::chrono_literals;

// A layer variant loaded into this process; it stays loaded until the process ends, because
// its request threads may still be returning when a test ends.
class LoadedLayer {
public:
  explicit LoadedLayer(const std::filesystem::path &dll) : module_(::LoadLibraryW(dll.c_str())) {}
  LoadedLayer(const LoadedLayer &) = delete;
  LoadedLayer &operator=(const LoadedLayer &) = delete;
  ~LoadedLayer() {
    if (module_)
      ::FreeLibrary(module_);
  }
  // Looks a function up by its export name. Nothing ties Fn to that name, so the caller has to
  // pair them correctly: calling through a wrong type is undefined behaviour. A name the DLL does
  // not export gives null.
  template <typename Fn> Fn Proc(const char *name) const {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(::GetProcAddress(module_, name)));
  }

private:
  HMODULE module_;
};

// The function-local static loads the DLL at the first call and keeps that one module for later
// callers. The thread in fsp_fuse_main_real and the operations that ask for their context
// therefore work on the same layer state.
const LoadedLayer &FullLayer() {
  static LoadedLayer layer(pt::StandinDll(pt::Layer::kFull));
  return layer;
}

// The names in a DLL's export table, read from the file.
std::set<std::string> ExportNames(const std::filesystem::path &dll) {
  std::ifstream in(dll, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = [&](size_t off) { return image.data() + off; };
  // The DOS header is read for one field, e_lfanew, which holds the file offset of the NT headers.
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, at(0), sizeof dos);
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, at(static_cast<size_t>(dos.e_lfanew)), sizeof nt);
  // The section table begins where the optional header ends. The length of that header comes from
  // the file header, so the sum does not depend on the size of the structure declared in the
  // Windows headers.
  auto *sections = reinterpret_cast<const IMAGE_SECTION_HEADER *>(
      at(static_cast<size_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
         nt.FileHeader.SizeOfOptionalHeader));
  // The export table speaks in addresses relative to the loaded image, while the vector holds the
  // file's own layout. For a section with VirtualAddress 0x2000 and PointerToRawData 0x600, the
  // address 0x2010 becomes 0x2010 - 0x2000 + 0x600 = 0x610.
  auto fileOffset = [&](DWORD rva) -> size_t {
    for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
      const auto &s = sections[i];
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.Misc.VirtualSize)
        return rva - s.VirtualAddress + s.PointerToRawData;
    }
    return 0;
  };
  IMAGE_EXPORT_DIRECTORY dir;
  // Entry 0 of the data directory is the export table, by the PE format.
  std::memcpy(&dir, at(fileOffset(nt.OptionalHeader.DataDirectory[0].VirtualAddress)), sizeof dir);
  std::set<std::string> names;
  // AddressOfNames leads to an array of 32-bit addresses, one for each name, so a name takes two
  // translations: first the array, then the string its entry points to. An export that has only an
  // ordinal does not appear here.
  for (DWORD i = 0; i < dir.NumberOfNames; ++i) {
    DWORD rva;
    std::memcpy(&rva, at(fileOffset(dir.AddressOfNames) + i * sizeof rva), sizeof rva);
    names.insert(at(fileOffset(rva)));
  }
  return names;
}

// Comparing whole sets catches a surplus export as well as a lost one. A case's missing name is
// taken out of the full six, so kNoNotify has to export the other five and nothing more; null
// takes nothing out.
TEST(StandinLayerExports, EachVariantExportsExactlyItsNames) {
  std::set<std::string> all = {"fsp_fuse_main_real",     "fsp_fuse_exit",
                               "fsp_fuse_get_context",   "fsp_fuse_opt_parse",
                               "fsp_fuse_opt_free_args", "fsp_fuse_notify"};
  struct Case {
    pt::Layer layer;
    const char *missing;
  } cases[] = {{pt::Layer::kFull, nullptr},
               {pt::Layer::kNoParse, "fsp_fuse_opt_parse"},
               {pt::Layer::kNoNotify, "fsp_fuse_notify"}};
  for (const Case &c : cases) {
    std::set<std::string> expected = all;
    if (c.missing)
      expected.erase(c.missing);
    EXPECT_EQ(ExportNames(pt::StandinDll(c.layer)), expected) << (c.missing ? c.missing : "full");
  }
}

// The fake file system: every operation logs its decoded inputs and gives fixed outputs.
namespace fake {

// Guards calls, threads and barrierArrivals. The layer's threads add to them while a test reads,
// which is why Calls and Threads return copies and not references.
std::mutex mutex;
std::vector<std::string> calls;
int data;      // handed to fsp_fuse_main_real
int initToken; // returned by init
// What init asks for, within what the layer offers. It has to be set before the mount, since init
// reads it once, during the start-up.
std::atomic<unsigned> wantMask{abi::kCapStatEx};
// Set by init from the bits it was granted. It decides whether getattr may write st_flags, which
// lies behind the plain record: doing so without the grant would write past the end of a plain
// fuse_stat.
std::atomic<bool> statEx{false};
std::condition_variable barrierChanged;
int barrierArrivals = 0;
std::vector<std::thread::id> threads; // of each call, beside calls
// The start-up answers.
std::atomic<int> statfsRc{0};
// rootRc and rootMode change the answers for "/" and "/." alone. With them a test can spoil one
// start-up check and leave the other paths as they are.
std::atomic<int> rootRc{0};
std::atomic<uint32_t> rootMode{0x41ed};
std::atomic<bool> notifyAtStartup{false};

// The two functions return numbers that betray their argument, so the main event shows that the
// layer called them and how: daemonize reported as 3 means it got foreground 1, and
// set_signal_handlers reported as 4 means it got a null pointer.
abi::fsp_fuse_env env = {abi::kEnvWindows,
                         std::malloc,
                         std::free,
                         [](int foreground) { return foreground + 2; },
                         [](void *p) { return p ? -1 : 4; },
                         nullptr,
                         nullptr,
                         {nullptr, nullptr}};

// Adds the text and the calling thread under one lock, so that entry i of calls and entry i of
// threads belong to the same call even when requests overlap.
void Log(const std::string &s) {
  std::lock_guard lock(mutex);
  calls.push_back(s);
  threads.push_back(std::this_thread::get_id());
}

// Empties both vectors together to keep them the same length. Tests that mount several times in a
// loop call it before each mount, so that calls.at(0) or a count speaks of that mount only.
void ForgetCalls() {
  std::lock_guard lock(mutex);
  calls.clear();
  threads.clear();
}

std::vector<std::string> Calls() {
  std::lock_guard lock(mutex);
  return calls;
}

std::vector<std::thread::id> Threads() {
  std::lock_guard lock(mutex);
  return threads;
}

std::string LastCall() {
  std::lock_guard lock(mutex);
  return calls.empty() ? "<none>" : calls.back();
}

// An operation may be given a null path, and building a std::string from null is undefined; the
// text "(null)" keeps that case visible in the log.
std::string P(const char *p) { return p ? p : "(null)"; }
// Operations log this before they change fi, so it shows what the layer passed in: open logs fh=0
// although it then stores 77.
std::string Fi(const abi::fuse_file_info *fi) {
  return "fh=" + std::to_string(fi->fh) +
         " flags=" + protocol::Hex(static_cast<unsigned>(fi->flags));
}

// Names the private data by its address; the values of data and initToken play no part. Up to and
// including init the layer hands out the pointer given to fsp_fuse_main_real, "data"; afterwards
// it hands out what init returned, "init".
std::string Who(void *privateData) {
  return privateData == &initToken ? "init" : privateData == &data ? "data" : "other";
}

// The layer answers for the thread that calls, so an operation has to ask on its own thread to see
// the context of the request it serves.
abi::fuse_context *Context() {
  return FullLayer().Proc<abi::fsp_fuse_get_context_t>("fsp_fuse_get_context")(&env);
}

// Shows whether the layer cleared a record before handing it over. It has to run before the
// operation fills the record, which is why it stands inside the Log call.
bool AllZero(const void *p, size_t n) {
  auto *b = static_cast<const unsigned char *>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// The values differ from field to field, so two fields swapped or shifted on the way to the reply
// no longer match kFullStat.
void FillStat(abi::fuse_stat *st) {
  *st = {1, 2, 0x81a4, 3, 4, 5, 6, 7, {8, 9}, {10, 11}, {12, 13}, 14, 15, {16, 17}};
  if (statEx)
    reinterpret_cast<abi::fuse_stat_ex *>(st)->st_flags = 18;
}

// Copies at most size bytes, adds no NUL and returns the count copied. Four bytes of "/target" are
// "/tar" without a terminator, which the layer reports as "nonul".
int Fill(char *buf, size_t size, std::string_view content) {
  size_t n = std::min(size, content.size());
  std::memcpy(buf, content.data(), n);
  return static_cast<int>(n);
}

// The lambdas capture nothing, so they convert to the plain function pointers of the table and
// reach their settings through this namespace's globals. Where an answer varies it mostly depends
// on the path, so a test picks a result by picking a name. Slots left unset are null because of
// the empty braces.
abi::fuse_operations Operations() {
  abi::fuse_operations ops{};
  ops.getattr = [](const char *p, abi::fuse_stat *st) {
    // The part that must be zero depends on the grant: 160 bytes with the extended record, 128
    // without it.
    Log("getattr " + P(p) + " zeroed=" + std::to_string(AllZero(st, statEx ? 160 : 128)));
    FillStat(st);
    std::string path = P(p);
    if (path == "/" || path == "/.") {
      st->st_mode = rootMode;
      return rootRc.load();
    }
    if (path == "/dir" || path == "/empty")
      st->st_mode = 0x41ed;
    if (path.starts_with("/link"))
      st->st_mode = 0xa1ff;
    // A name that starts with "/new" does not exist, yet its record has been filled by now. So
    // "truncate /new 5 stat=1" is answered with -2 and the whole record, which shows that the
    // layer passes both on.
    return path.starts_with("/new") ? -2 : 0;
  };
  ops.fgetattr = [](const char *p, abi::fuse_stat *st, abi::fuse_file_info *fi) {
    Log("fgetattr " + P(p) + " " + Fi(fi));
    // Only the size is set; the other fields show that the layer zeroed the record. The 42 is also
    // the end of the file for appends, so they are expected at offset 42.
    st->st_size = 42;
    return P(p) == "/gone" ? -2 : 0;
  };
  ops.readlink = [](const char *p, char *buf, size_t size) {
    Log("readlink " + P(p) + " " + std::to_string(size));
    // Deliberately writes one byte more than it was told it may: for size 4, five of them. The
    // layer has to keep room behind the buffer it hands out and notice the extra byte; its reply
    // then ends in "nonul overrun".
    if (P(p) == "/overrun") {
      std::memset(buf, 'x', size + 1);
      return 0;
    }
    // The length 8 counts the NUL that ends the literal, so a buffer of 8 bytes or more receives a
    // terminated target.
    Fill(buf, size, std::string_view("/target", 8));
    return 0;
  };
  ops.mknod = [](const char *p, uint32_t mode, uint32_t dev) {
    Log("mknod " + P(p) + " " + protocol::Hex(mode) + " " + std::to_string(dev));
    return 0;
  };
  ops.mkdir = [](const char *p, uint32_t mode) {
    Log("mkdir " + P(p) + " " + protocol::Hex(mode));
    return P(p) == "/exists" ? -17 : 0;
  };
  ops.unlink = [](const char *p) {
    Log("unlink " + P(p));
    return 0;
  };
  ops.rmdir = [](const char *p) {
    Log("rmdir " + P(p));
    // Refuses whatever the path, so that the deletion test can show that a refusal at the last
    // close does not reach the program.
    return -41;
  };
  ops.symlink = [](const char *a, const char *b) {
    Log("symlink " + P(a) + " " + P(b));
    return 0;
  };
  ops.rename = [](const char *a, const char *b) {
    Log("rename " + P(a) + " " + P(b));
    return 0;
  };
  ops.link = [](const char *a, const char *b) {
    Log("link " + P(a) + " " + P(b));
    return 0;
  };
  ops.chmod = [](const char *p, uint32_t mode) {
    Log("chmod " + P(p) + " " + protocol::Hex(mode));
    return 0;
  };
  ops.chown = [](const char *p, uint32_t uid, uint32_t gid) {
    Log("chown " + P(p) + " " + std::to_string(uid) + " " + std::to_string(gid));
    return -40;
  };
  ops.truncate = [](const char *p, int64_t size) {
    Log("truncate " + P(p) + " " + std::to_string(size));
    return 0;
  };
  ops.open = [](const char *p, abi::fuse_file_info *fi) {
    Log("open " + P(p) + " " + Fi(fi));
    // The handles tell where a later call got its own: 77 comes from open, 78 from create and 99
    // from opendir. The bits 0x9 must come back in the reply to open.
    fi->fh = 77;
    fi->bits = 0x9;
    return 0;
  };
  ops.read = [](const char *p, char *buf, size_t size, int64_t off, abi::fuse_file_info *fi) {
    Log("read " + P(p) + " " + std::to_string(size) + " " + std::to_string(off) + " " + Fi(fi));
    // Eight bytes, among them a blank, a percent sign, a tilde, a newline and a NUL, which a
    // textual reply has to escape. The length is given because a string_view made from the literal
    // alone would stop at the NUL.
    return Fill(buf, size, std::string_view("a b%~\n\0z", 8));
  };
  ops.write = [](const char *p, const char *buf, size_t size, int64_t off,
                 abi::fuse_file_info *fi) {
    // An empty write may come with a null buffer, and the empty literal stands in for it. The data
    // is logged encoded, so that NULs and blanks can be compared as text.
    Log("write " + P(p) + " " + std::to_string(off) + " " + Fi(fi) + " " +
        protocol::Encode(std::string_view(buf ? buf : "", size)));
    return static_cast<int>(size);
  };
  ops.statfs = [](const char *p, abi::fuse_statvfs *v) {
    Log("statfs " + P(p) + " zeroed=" + std::to_string(AllZero(v, sizeof *v)));
    *v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Notifies from inside one of the start-up questions, when the fuse object exists but the
    // volume does not. The layer has to record this as a fault and not send it on as a
    // notification.
    if (notifyAtStartup)
      FullLayer().Proc<abi::fsp_fuse_notify_t>("fsp_fuse_notify")(&env, Context()->fuse, "/early",
                                                                  0x4);
    return statfsRc.load();
  };
  ops.flush = [](const char *p, abi::fuse_file_info *fi) {
    Log("flush " + P(p) + " " + Fi(fi));
    if (P(p) != "/barrier")
      return 0;
    // Answers only when three requests are inside at once.
    std::unique_lock lock(mutex);
    // Log has given the mutex back by now, so taking it again cannot deadlock, and wait_for
    // releases it while waiting, so the other requests can get in. A layer that ran requests one
    // after another would leave the first here for five seconds and then get -110. The count goes
    // back to zero only in SetUp.
    ++barrierArrivals;
    barrierChanged.notify_all();
    return barrierChanged.wait_for(lock, 5s, [] { return barrierArrivals >= 3; }) ? 0 : -110;
  };
  ops.release = [](const char *p, abi::fuse_file_info *fi) {
    Log("release " + P(p) + " " + Fi(fi));
    // Asks for the end of the mount from inside a request, so the layer still has to answer that
    // request while it is shutting down.
    if (P(p) == "/exit")
      FullLayer().Proc<abi::fsp_fuse_exit_t>("fsp_fuse_exit")(&env, Context()->fuse);
    return 0;
  };
  ops.fsync = [](const char *p, int datasync, abi::fuse_file_info *fi) {
    Log("fsync " + P(p) + " " + std::to_string(datasync) + " " + Fi(fi));
    return 0;
  };
  ops.setxattr = [](const char *p, const char *name, const char *value, size_t size, int flags) {
    Log("setxattr " + P(p) + " " + P(name) + " " + protocol::Encode(std::string_view(value, size)) +
        " " + std::to_string(flags));
    return 0;
  };
  ops.getxattr = [](const char *p, const char *name, char *value, size_t size) {
    Log("getxattr " + P(p) + " " + P(name) + " " + std::to_string(size) +
        (value ? "" : " nobuffer"));
    // A null value asks only for the length: the answer is 4 and nothing is copied.
    if (value)
      Fill(value, size, std::string_view("v\0l!", 4));
    return 4;
  };
  ops.listxattr = [](const char *p, char *list, size_t size) {
    Log("listxattr " + P(p) + " " + std::to_string(size));
    // With a buffer the answer is the number of bytes that fitted, so a size of 2 gives 2 and the
    // first name with its NUL; without one it is the full length, 4.
    return list ? Fill(list, size, std::string_view("a\0b\0", 4)) : 4;
  };
  // removexattr stays null: requests for it answer "absent".
  ops.opendir = [](const char *p, abi::fuse_file_info *fi) {
    Log("opendir " + P(p) + " " + Fi(fi));
    fi->fh = 99;
    return 0;
  };
  ops.readdir = [](const char *p, void *buf, abi::fuse_fill_dir_t filler, int64_t off,
                   abi::fuse_file_info *fi) {
    Log("readdir " + P(p) + " " + std::to_string(off) + " " + Fi(fi));
    abi::fuse_stat_ex dir{};
    dir.st.st_mode = 0x41ed;
    dir.st_flags = 2;
    abi::fuse_stat_ex link{};
    link.st.st_mode = 0xa1ff;
    // Two entries carry a stat and two carry null, so a listing shows what the layer takes from
    // the filler and what it has to ask getattr for. The records are the extended type passed
    // through their plain part, so the flags are there to be read when the layer granted them.
    const abi::fuse_stat *stats[] = {nullptr, &dir.st, nullptr, &link.st};
    const char *names[] = {".", "a b", "c", "d"};
    // With "." and ".." as its only entries, this directory counts as empty when the layer checks
    // it before a deletion.
    if (P(p) == "/empty")
      names[1] = "..";
    int count = P(p) == "/empty" ? 2 : 4;
    // Each entry gets its index plus one as offset, and any answer but 0 from the filler ends the
    // listing. The off argument is logged but does not move the start: a request with off=5 still
    // begins with ".".
    for (int i = 0; i < count; ++i)
      if (filler(buf, names[i], stats[i], i + 1) != 0)
        break;
    return 0;
  };
  ops.releasedir = [](const char *p, abi::fuse_file_info *fi) {
    Log("releasedir " + P(p) + " " + Fi(fi));
    return 0;
  };
  ops.fsyncdir = [](const char *p, int datasync, abi::fuse_file_info *fi) {
    Log("fsyncdir " + P(p) + " " + std::to_string(datasync) + " " + Fi(fi));
    return 0;
  };
  ops.init = [](abi::fuse_conn_info *conn) -> void * {
    // Context()->private_data is read before init returns, so the log must say "data" here; a
    // layer that switched the pointer too early would show up.
    Log("init " + protocol::Hex(conn->capable) + " " + Who(Context()->private_data));
    // Masking with capable keeps init from asking for something it was not offered. If only
    // kCapReadOnly is offered while wantMask holds kCapStatEx and kCapReaddirPlus, want becomes 0.
    // statEx has to be right before the layer's first getattr, which follows init.
    conn->want = conn->capable & wantMask;
    statEx = (conn->want & abi::kCapStatEx) != 0;
    return &initToken;
  };
  ops.destroy = [](void *privateData) { Log("destroy " + Who(privateData)); };
  ops.access = [](const char *p, int mask) {
    abi::fuse_context *c = Context();
    // The one operation that logs its whole context. Tests use it to see the ids, the private data
    // and the fuse pointer that a request's thread was given.
    Log("access " + P(p) + " " + std::to_string(mask) + " ctx=" + std::to_string(c->uid) + "," +
        std::to_string(c->gid) + "," + std::to_string(c->pid) + "," + protocol::Hex(c->umask) +
        " " + Who(c->private_data) + (c->fuse ? " fuse" : " nofuse"));
    return 0;
  };
  ops.create = [](const char *p, uint32_t mode, abi::fuse_file_info *fi) {
    Log("create " + P(p) + " " + protocol::Hex(mode) + " " + Fi(fi));
    fi->fh = 78;
    return 0;
  };
  ops.ftruncate = [](const char *p, int64_t size, abi::fuse_file_info *fi) {
    Log("ftruncate " + P(p) + " " + std::to_string(size) + " " + Fi(fi));
    return 0;
  };
  ops.utimens = [](const char *p, const abi::fuse_timespec tv[2]) {
    Log("utimens " + P(p) +
        (tv ? " " + protocol::FormatTime(tv[0].tv_sec, tv[0].tv_nsec) + " " +
                  protocol::FormatTime(tv[1].tv_sec, tv[1].tv_nsec)
            : std::string(" null")));
    return 0;
  };
  ops.getpath = [](const char *p, char *buf, size_t size, abi::fuse_file_info *fi) {
    Log("getpath " + P(p) + " " + std::to_string(size) + " " + Fi(fi));
    Fill(buf, size, std::string_view("/Real", 6));
    return 0;
  };
  ops.setchgtime = [](const char *p, const abi::fuse_timespec *t) {
    Log("setchgtime " + P(p) + " " +
        (t ? protocol::FormatTime(t->tv_sec, t->tv_nsec) : std::string("null")));
    return 0;
  };
  ops.setcrtime = [](const char *p, const abi::fuse_timespec *t) {
    Log("setcrtime " + P(p) + " " +
        (t ? protocol::FormatTime(t->tv_sec, t->tv_nsec) : std::string("null")));
    return 0;
  };
  ops.chflags = [](const char *p, uint32_t flags) {
    Log("chflags " + P(p) + " " + protocol::Hex(flags));
    return 0;
  };
  return ops;
}

} // namespace fake

// A reply as one line after its id: the result, then its fields.
std::string ReplyText(const pt::Reply &reply) {
  std::string text = reply.rc;
  for (const auto &f : reply.fields)
    text += " " + f;
  return text;
}

// A stat record as the layer reports it: zero fields but the given ones.
std::string Stat(std::map<std::string, std::string> given, bool ex = true) {
  const char *order[] = {"dev",  "ino",  "mode", "nlink",   "uid",    "gid",      "rdev", "size",
                         "atim", "mtim", "ctim", "blksize", "blocks", "birthtim", "flags"};
  std::string s;
  // The fixed order of the names sets the order of the text; the map is only looked up. A name it
  // does not hold gets a zero in the form of its field: 0.000000000 for the names ending in "tim",
  // 0x0 for mode and flags, and 0 for the others.
  for (const char *k : order) {
    bool time = std::string_view(k).ends_with("tim");
    std::string v = given.count(k) ? given[k] : time ? "0.000000000" : "0";
    if ((k == std::string_view("mode") || k == std::string_view("flags")) && !given.count(k))
      v = "0x0";
    if (k == std::string_view("flags") && !ex)
      break;
    if (!s.empty())
      s += ',';
    s.append(k).append("=").append(v);
  }
  return s;
}

// FillStat's values as a reply writes them; the two have to be changed together. Times are
// seconds, a dot and nine digits of nanoseconds, so {8, 9} becomes 8.000000009, and st_flags 18
// becomes 0x12.
const std::string kFullStat = Stat({{"dev", "1"},
                                    {"ino", "2"},
                                    {"mode", "0x81a4"},
                                    {"nlink", "3"},
                                    {"uid", "4"},
                                    {"gid", "5"},
                                    {"rdev", "6"},
                                    {"size", "7"},
                                    {"atim", "8.000000009"},
                                    {"mtim", "10.000000011"},
                                    {"ctim", "12.000000013"},
                                    {"blksize", "14"},
                                    {"blocks", "15"},
                                    {"birthtim", "16.000000017"},
                                    {"flags", "0x12"}});

class StandinLayerTest : public ::testing::Test {
protected:
  // Export has to come before StartMain: a layer that finds no channel returns 1 at once. The
  // fake's state is global and outlives each test, so what tests change is put back here. statEx
  // is left alone because init sets it at each mount.
  void SetUp() override {
    ASSERT_TRUE(layer_.ready());
    layer_.Export();
    std::lock_guard lock(fake::mutex);
    fake::calls.clear();
    fake::threads.clear();
    fake::barrierArrivals = 0;
    fake::wantMask = abi::kCapStatEx;
    fake::statfsRc = 0;
    fake::rootRc = 0;
    fake::rootMode = 0x41ed;
    fake::notifyAtStartup = false;
  }
  // Destroying a std::thread that is still joinable ends the process, so the thread is either
  // detached or joined here. After a successful MainResult neither happens: get() has made main_
  // invalid and the thread is already joined.
  void TearDown() override {
    pt::StandinController::Unexport();
    // A layer still serving sees the end of the stream when the controller goes, and returns.
    if (main_.valid() && main_.wait_for(0s) != std::future_status::ready)
      runner_.detach();
    else if (runner_.joinable())
      runner_.join();
  }

  // Calls fsp_fuse_main_real on a thread, as parlin's main thread would.
  void StartMain(std::vector<std::string> args, size_t opsize = sizeof(abi::fuse_operations)) {
    // The arguments, the pointers to them and the table are members because the new thread goes on
    // using them after this method has returned. argv_ points into the strings of args_, so
    // neither may change while fsp_fuse_main_real runs.
    args_ = std::move(args);
    argv_.clear();
    for (auto &a : args_)
      argv_.push_back(a.data());
    // By C's convention a null ends argv; the count passed on is args_.size(), which leaves it
    // out.
    argv_.push_back(nullptr);
    ops_ = fake::Operations();
    std::packaged_task<int()> task([this, opsize] {
      auto mainReal = FullLayer().Proc<abi::fsp_fuse_main_real_t>("fsp_fuse_main_real");
      return mainReal(&fake::env, static_cast<int>(args_.size()), argv_.data(), &ops_, opsize,
                      &fake::data);
    });
    main_ = task.get_future();
    // Assigning to a std::thread that is still joinable calls std::terminate. A test that starts
    // the layer several times therefore has to get its MainResult before the next StartMain.
    runner_ = std::thread(std::move(task));
  }

  // Waits no longer than pt::kWait. Nothing is returned if fsp_fuse_main_real is still running, so
  // a comparison with the expected number fails instead of hanging. Once it has given a result it
  // must not be called again until the next StartMain, since get() empties the future.
  std::optional<int> MainResult() {
    if (main_.wait_for(pt::kWait) != std::future_status::ready)
      return std::nullopt;
    runner_.join();
    return main_.get();
  }

  // Goes through the opening the protocol demands: connect, receive the main event, mount. The
  // mount has to grant exactly what init wanted. made_ is then moved past init and the start-up
  // questions, so the first Made() begins with the calls of the test itself.
  void StartMounted(unsigned want = abi::kCapStatEx) {
    fake::wantMask = want;
    StartMain({"prog", "X:"});
    ASSERT_TRUE(layer_.Accept());
    ASSERT_TRUE(layer_.WaitMain());
    ASSERT_EQ(layer_.Mount(), want);
    made_ = fake::Calls().size();
  }

  // The calls the file system received since the last look.
  std::vector<std::string> Made() {
    // Takes the log from made_ to its end and moves made_ there. That works only while the log
    // just grows: after ForgetCalls made_ could lie beyond the end, so the tests that clear the
    // log read Calls() instead.
    std::vector<std::string> calls = fake::Calls();
    std::vector<std::string> recent(calls.begin() + static_cast<ptrdiff_t>(made_), calls.end());
    made_ = calls.size();
    return recent;
  }

  size_t made_ = 0;

  pt::StandinController layer_;
  std::vector<std::string> args_;
  std::vector<char *> argv_;
  abi::fuse_operations ops_{};
  std::future<int> main_;
  std::thread runner_;
};

// The layer reports the filled slots as a mask with one bit for each pointer-sized place in the
// table. With 8-byte pointers offset 0 gives bit 0x1 and offset 16 gives 1 << 2 = 0x4.
uint64_t SlotBit(size_t offset) { return uint64_t{1} << (offset / sizeof(void *)); }

TEST_F(StandinLayerTest, MainEventReportsEnvironmentTableAndArguments) {
  StartMain({"prog", "X:", "-o", "uid=-1", "a b", "", "中文"});
  ASSERT_TRUE(layer_.Accept());
  auto main = layer_.WaitMain();
  ASSERT_TRUE(main);
  using Ops = abi::fuse_operations;
  // Built from the same slots that fake::Operations fills; removexattr is left out because it
  // stays null there. An operation added to the fake needs its offset here as well.
  uint64_t slots = 0;
  for (size_t off : {offsetof(Ops, getattr),    offsetof(Ops, readlink),   offsetof(Ops, mknod),
                     offsetof(Ops, mkdir),      offsetof(Ops, unlink),     offsetof(Ops, rmdir),
                     offsetof(Ops, symlink),    offsetof(Ops, rename),     offsetof(Ops, link),
                     offsetof(Ops, chmod),      offsetof(Ops, chown),      offsetof(Ops, truncate),
                     offsetof(Ops, open),       offsetof(Ops, read),       offsetof(Ops, write),
                     offsetof(Ops, statfs),     offsetof(Ops, flush),      offsetof(Ops, release),
                     offsetof(Ops, fsync),      offsetof(Ops, setxattr),   offsetof(Ops, getxattr),
                     offsetof(Ops, listxattr),  offsetof(Ops, opendir),    offsetof(Ops, readdir),
                     offsetof(Ops, releasedir), offsetof(Ops, fsyncdir),   offsetof(Ops, init),
                     offsetof(Ops, destroy),    offsetof(Ops, access),     offsetof(Ops, create),
                     offsetof(Ops, ftruncate),  offsetof(Ops, fgetattr),   offsetof(Ops, utimens),
                     offsetof(Ops, getpath),    offsetof(Ops, setchgtime), offsetof(Ops, setcrtime),
                     offsetof(Ops, chflags)})
    slots |= SlotBit(off);
  // The 464 bytes of opsize are 58 places of 8 bytes, the unit SlotBit counts in. The entries
  // reported as "null" are those the fake's environment leaves null.
  std::map<std::string, std::string> expected = {{"opsize", "464"},
                                                 {"env", "0x57"},
                                                 {"memalloc", "set"},
                                                 {"memfree", "set"},
                                                 {"daemonize", "3"},
                                                 {"set_signal_handlers", "4"},
                                                 {"data", "set"},
                                                 {"conv_to_win_path", "null"},
                                                 {"winpid_to_pid", "null"},
                                                 {"reserved", "null"},
                                                 {"slots", protocol::Hex(slots)},
                                                 {"opflags", "0x0"}};
  EXPECT_EQ(main->keys, expected);
  // A blank, an empty argument and characters outside ASCII have to survive the trip: an encoding
  // that lost the empty one would shift the arguments behind it.
  EXPECT_EQ(main->argv,
            (std::vector<std::string>{"prog", "X:", "-o", "uid=-1", "a b", "", "中文"}));
  ASSERT_TRUE(layer_.Send("fail 0"));
  EXPECT_EQ(MainResult(), 0);
}

TEST_F(StandinLayerTest, FailReturnsAtOnceWithoutInitAndHonoursOpsize) {
  // The size says that the table has one slot, though ops_ holds many more filled ones. The layer
  // must not look past that size, so the only bit it may report is 0x1, for getattr.
  StartMain({"prog"}, sizeof(void *));
  ASSERT_TRUE(layer_.Accept());
  auto main = layer_.WaitMain();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->keys["slots"], "0x1");
  // Requests before the mount are turned away.
  EXPECT_EQ(layer_.Call("getattr /")->rc, "closed");
  ASSERT_TRUE(layer_.Send("fail 7"));
  EXPECT_EQ(MainResult(), 7);
  EXPECT_TRUE(layer_.WaitClosed());
  // Neither init nor destroy has run: "fail" leaves before the file system is touched.
  EXPECT_EQ(fake::LastCall(), "<none>");
}

// With nothing exported the layer cannot reach a controller, so it returns 1 without waiting for
// one. The Accept with no waiting time confirms that nobody connected.
TEST_F(StandinLayerTest, WithoutChannelReturnsOne) {
  pt::StandinController::Unexport();
  StartMain({"prog"});
  EXPECT_EQ(MainResult(), 1);
  EXPECT_FALSE(layer_.Accept(0ms));
}

TEST_F(StandinLayerTest, InitGetsCapableAndGrantsOnlyOfferedWants) {
  struct Case {
    uint32_t capable;
    // The grant expected is capable & wantMask. The second case offers only a bit that init does
    // not ask for, which leaves 0.
    uint32_t want;
  } cases[] = {{pt::kDefaultCapable, abi::kCapStatEx | abi::kCapReaddirPlus},
               {abi::kCapReadOnly, 0}};
  for (const Case &c : cases) {
    // Each mount gets a controller of its own. Its Export comes after the one in SetUp, so the
    // layer connects to this controller and not to layer_.
    pt::StandinController layer;
    layer.Export();
    fake::wantMask = abi::kCapStatEx | abi::kCapReaddirPlus;
    fake::ForgetCalls();
    StartMain({"prog"});
    ASSERT_TRUE(layer.Accept());
    ASSERT_TRUE(layer.WaitMain());
    EXPECT_EQ(layer.Mount(c.capable), c.want);
    // init has to be the first call and see exactly the capabilities given to Mount, with the
    // private data still that of fsp_fuse_main_real.
    EXPECT_EQ(fake::Calls().at(0), "init " + protocol::Hex(c.capable) + " data");
    auto reply = layer.Call("getattr /");
    ASSERT_TRUE(reply);
    // The extended record only when its want bit was granted.
    EXPECT_EQ(reply->Stat(0).value_or(protocol::StatRecord{}).flags.has_value(), c.want != 0);
    ASSERT_TRUE(layer.Unmount());
    EXPECT_EQ(MainResult(), 0);
    // Destroy gets the pointer that init returned, no longer the one given to fsp_fuse_main_real.
    EXPECT_EQ(fake::LastCall(), "destroy init");
  }
}

TEST_F(StandinLayerTest, RequestsReachTheOperationsAndReportTheirOutputs) {
  StartMounted();
  const std::string readdirStat = Stat({{"mode", "0x41ed"}, {"flags", "0x2"}});
  // Paths and data are percent-encoded; numbers may be decimal or hex, so mkdir's 493 is logged as
  // 0x1ed. An owner of -1 arrives as 4294967295, since the operation takes it unsigned. In times
  // the digits behind the dot count nanoseconds and are no fraction: 1.5 reaches the file system
  // as 1.000000005. "now" and "omit" arrive as the nanosecond values 1073741823 and 1073741822
  // with zero seconds.
  struct Case {
    const char *request;
    std::string reply; // after the id
    std::string call;  // the fake's log line
  } cases[] = {
      {"getattr /a%20b", "0 " + kFullStat, "getattr /a b zeroed=1"},
      {"getattr null", "0 " + kFullStat, "getattr (null) zeroed=1"},
      {"fgetattr /gone 5 flags=0x8002", "-2 " + Stat({{"size", "42"}}),
       "fgetattr /gone fh=5 flags=0x8002"},
      {"readlink /l 64", "0 /target", "readlink /l 64"},
      {"readlink /l 4", "0 /tar nonul", "readlink /l 4"},
      {"readlink /overrun 4", "0 xxxx nonul overrun", "readlink /overrun 4"},
      {"mknod /n 0x81a4 7", "0", "mknod /n 0x81a4 7"},
      {"mkdir /exists 493", "-17", "mkdir /exists 0x1ed"},
      {"unlink /%7E", "0", "unlink /~"},
      {"rmdir /d", "-41", "rmdir /d"},
      {"symlink ../t /s", "0", "symlink ../t /s"},
      {"rename /a /b", "0", "rename /a /b"},
      {"link /a /%25", "0", "link /a /%"},
      {"chmod /a 0x124", "0", "chmod /a 0x124"},
      {"chown /a -1 5", "-40", "chown /a 4294967295 5"},
      {"truncate /a 5000000000", "0", "truncate /a 5000000000"},
      {"open /a 0x8001", "0 77 0x9", "open /a fh=0 flags=0x8001"},
      {"create /a 0x1a4 0x8241", "0 78 0x0", "create /a 0x1a4 fh=0 flags=0x8241"},
      {"read /a 16 4294967296 77", "8 a%20b%25%7E%0A%00z", "read /a 16 4294967296 fh=77 flags=0x0"},
      {"read /a 3 0 77 flags=2", "3 a%20b", "read /a 3 0 fh=77 flags=0x2"},
      {"read /a 0 0 77", "0 ~", "read /a 0 0 fh=77 flags=0x0"},
      {"write /a 9 77 x%00y", "3", "write /a 9 fh=77 flags=0x0 x%00y"},
      {"write /a 0 77 ~", "0", "write /a 0 fh=77 flags=0x0 ~"},
      {"statfs /",
       "0 "
       "bsize=1,frsize=2,blocks=3,bfree=4,bavail=5,files=6,ffree=7,favail=8,fsid=9,flag=10,namemax="
       "11",
       "statfs / zeroed=1"},
      {"flush /a 77", "0", "flush /a fh=77 flags=0x0"},
      {"release /a 18446744073709551615", "0", "release /a fh=18446744073709551615 flags=0x0"},
      {"fsync /a 1 77", "0", "fsync /a 1 fh=77 flags=0x0"},
      {"setxattr /a user.x v%00w 2", "0", "setxattr /a user.x v%00w 2"},
      {"getxattr /a user.x 0", "4 ~", "getxattr /a user.x 0 nobuffer"},
      {"getxattr /a user.x 8", "4 v%00l!", "getxattr /a user.x 8"},
      {"listxattr /a 2", "2 a%00", "listxattr /a 2"},
      {"opendir /d flags=0x10000", "0 99 0x0", "opendir /d fh=0 flags=0x10000"},
      {"readdir /d 99 -1",
       "0 4 . 1 - a%20b 2 " + readdirStat + " c 3 - d 4 " + Stat({{"mode", "0xa1ff"}}),
       "readdir /d 0 fh=99 flags=0x0"},
      {"readdir /d 99 1 off=5", "0 2 . 1 - a%20b 2 " + readdirStat, "readdir /d 5 fh=99 flags=0x0"},
      {"releasedir /d 99", "0", "releasedir /d fh=99 flags=0x0"},
      {"fsyncdir /d 0 99", "0", "fsyncdir /d 0 fh=99 flags=0x0"},
      {"access /a 6", "0", "access /a 6 ctx=0,0,0,0x0 init fuse"},
      {"ftruncate /a -1 77", "0", "ftruncate /a -1 fh=77 flags=0x0"},
      {"utimens /a null", "0", "utimens /a null"},
      {"utimens /a 1.5 -2.999999999", "0", "utimens /a 1.000000005 -2.999999999"},
      {"utimens /a now omit", "0", "utimens /a 0.1073741823 0.1073741822"},
      {"getpath /a 64 77", "0 /Real", "getpath /a 64 fh=77 flags=0x0"},
      {"setchgtime /a 3.000000004", "0", "setchgtime /a 3.000000004"},
      {"setcrtime /a null", "0", "setcrtime /a null"},
      {"chflags /a 0x8000", "0", "chflags /a 0x8000"},
  };
  // One request at a time, each waited for, so LastCall is the call made for this one. A request
  // that made a second call would show that one here instead.
  for (const Case &c : cases) {
    auto reply = layer_.Call(c.request);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(ReplyText(*reply), c.reply) << c.request;
    EXPECT_EQ(fake::LastCall(), c.call) << c.request;
  }
  ASSERT_TRUE(layer_.Unmount());
  EXPECT_EQ(MainResult(), 0);
  EXPECT_TRUE(layer_.errors().empty());
}

// The Linux mount's options: the call it would make next comes in the same round trip.
TEST_F(StandinLayerTest, StatAndFlushOptionsMakeTheNextCallToo) {
  StartMounted();
  Made();
  using Calls = std::vector<std::string>;
  // The reply gives the request's own result first, then the result and record of the stat: in "0
  // 78 0x0 0" create gave 0, handle 78 and bits 0x0, and getattr gave 0. Nothing is added after a
  // failure, as mkdir /exists shows. For /new the name fails with -2, so the layer asks fgetattr
  // with the new handle 78 and the flags of the create.
  struct Case {
    const char *request;
    std::string reply; // after the id
    Calls calls;
  } cases[] = {
      {"create /a 0x1a4 0x502 stat=1",
       "0 78 0x0 0 " + kFullStat,
       {"create /a 0x1a4 fh=0 flags=0x502", "getattr /a zeroed=1"}},
      // gone by its name already: its handle still answers
      {"create /new 0x1a4 0x502 stat=1",
       "0 78 0x0 0 " + Stat({{"size", "42"}}),
       {"create /new 0x1a4 fh=0 flags=0x502", "getattr /new zeroed=1",
        "fgetattr /new fh=78 flags=0x502"}},
      {"mkdir /m 493 stat=1", "0 0 " + kFullStat, {"mkdir /m 0x1ed", "getattr /m zeroed=1"}},
      {"mkdir /exists 493 stat=1", "-17", {"mkdir /exists 0x1ed"}},
      {"chmod /a 0x124 stat=1", "0 0 " + kFullStat, {"chmod /a 0x124", "getattr /a zeroed=1"}},
      {"chmod /a 0x124 stat=0", "0", {"chmod /a 0x124"}},
      {"truncate /new 5 stat=1", "0 -2 " + kFullStat, {"truncate /new 5", "getattr /new zeroed=1"}},
      {"utimens /a now omit stat=1",
       "0 0 " + kFullStat,
       {"utimens /a 0.1073741823 0.1073741822", "getattr /a zeroed=1"}},
      // after data, and after none: by name, as the kernel asks after a read
      {"read /a 16 0 77 stat=1",
       "8 a%20b%25%7E%0A%00z 0 " + kFullStat,
       {"read /a 16 0 fh=77 flags=0x0", "getattr /a zeroed=1"}},
      {"read /a 0 0 77 stat=1",
       "0 ~ 0 " + kFullStat,
       {"read /a 0 0 fh=77 flags=0x0", "getattr /a zeroed=1"}},
      {"release /a 77 flush=1", "0", {"flush /a fh=77 flags=0x0", "release /a fh=77 flags=0x0"}},
      {"release /a 77", "0", {"release /a fh=77 flags=0x0"}},
  };
  for (const Case &c : cases) {
    auto reply = layer_.Call(c.request);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(ReplyText(*reply), c.reply) << c.request;
    EXPECT_EQ(Made(), c.calls) << c.request;
  }
  ASSERT_TRUE(layer_.Unmount());
}

TEST_F(StandinLayerTest, MalformedAndAbsentRequestsCallNothing) {
  StartMounted();
  // Counted after the mount, so that init and the start-up questions do not hide a call made by
  // one of the requests below.
  size_t before = fake::Calls().size();
  struct Case {
    const char *request;
    const char *rc;
    // A "*" stands for data in the frame's tail, and the two have to match one to one: a star
    // without a tail, a tail without a star and two stars for one tail are all "bad". "absent" is
    // the answer for a well-formed request whose slot is null.
    std::optional<std::string> tail = std::nullopt;
  } cases[] = {{"write /a 0 77 *", "bad"},
               {"getattr /a", "bad", "x"},
               {"setxattr /a * * 0", "bad", "x"},
               {"removexattr /a user.x", "absent"},
               {"frobnicate /", "bad"},
               {"getattr", "bad"},
               {"getattr /a extra", "bad"},
               {"getattr /%zz", "bad"},
               {"getattr /a%2", "bad"},
               {"read /a x 0 1", "bad"},
               {"read /a 1 0 1 bogus=1", "bad"},
               {"utimens /a 1.0", "bad"},
               {"readlink /a 999999999999", "bad"}};
  for (const Case &c : cases) {
    auto reply = c.tail ? layer_.CallWithTail(c.request, *c.tail) : layer_.Call(c.request);
    EXPECT_EQ(reply->rc, c.rc) << c.request;
  }
  EXPECT_EQ(fake::Calls().size(), before);
  // Sent as a command and not as a request, so there is no id to reply to, and the layer answers
  // with an error event. Its text is percent-encoded to stay one word.
  ASSERT_TRUE(layer_.Send("bogus command"));
  auto error = layer_.WaitEvent("! error ");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->line, "! error unknown%20command:%20bogus%20command");
  ASSERT_TRUE(layer_.Unmount());
  EXPECT_EQ(MainResult(), 0);
}

TEST_F(StandinLayerTest, RequestsRunConcurrentlyWithTheirOwnContext) {
  StartMounted();
  // Sets the uid, gid, pid and umask that contexts carry from then on. Waiting for the event makes
  // sure that the layer has taken them before the next request arrives.
  ASSERT_TRUE(layer_.Send("ctx 1000 1001 42 0x12"));
  ASSERT_TRUE(layer_.WaitEvent("! ctx"));
  EXPECT_EQ(layer_.Call("access /c 4")->rc, "0");
  EXPECT_EQ(fake::LastCall(), "access /c 4 ctx=1000,1001,42,0x12 init fuse");
  // All three are sent before the first reply is awaited. The fake answers 0 only while three are
  // inside together, so replies of 0 prove that the layer runs them side by side; otherwise the
  // first would come back as -110.
  uint64_t ids[] = {layer_.Request("flush /barrier 1"), layer_.Request("flush /barrier 2"),
                    layer_.Request("flush /barrier 3")};
  for (uint64_t id : ids) {
    auto reply = layer_.WaitReply(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, "0");
  }
  // A thread the layer did not start gets a context of its own too.
  abi::fuse_context *mine = fake::Context();
  EXPECT_NE(mine->fuse, nullptr);
  EXPECT_EQ(mine->private_data, &fake::initToken);
  EXPECT_EQ(mine->uid, 1000u);
  ASSERT_TRUE(layer_.Unmount());
  EXPECT_EQ(MainResult(), 0);
}

TEST_F(StandinLayerTest, NotifySendsEventsAndAnswersTheSetResult) {
  StartMounted();
  auto notify = FullLayer().Proc<abi::fsp_fuse_notify_t>("fsp_fuse_notify");
  abi::fuse *f = fake::Context()->fuse;
  EXPECT_EQ(notify(&fake::env, f, "/a b", 0x5), 0);
  // Sets the result of the notify calls that follow. The event has to be seen first, because
  // notify is called directly on this thread and could otherwise overtake the command.
  ASSERT_TRUE(layer_.Send("notifyrc -13"));
  ASSERT_TRUE(layer_.WaitEvent("! notifyrc -13"));
  EXPECT_EQ(notify(&fake::env, f, nullptr, 0x100), -13);
  // Without a fuse object the call gets -22, not the -13 just set. It is reported as an error
  // event and counts neither as a notification nor as a fault, so two notifications remain below.
  EXPECT_EQ(notify(&fake::env, nullptr, "/x", 0x1), -22);
  ASSERT_TRUE(layer_.WaitEvent("! notify /a%20b 0x5"));
  ASSERT_TRUE(layer_.WaitEvent("! notify null 0x100"));
  auto notes = layer_.notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].path, "/a b");
  EXPECT_EQ(notes[0].mask, 0x5u);
  ASSERT_TRUE(layer_.WaitEvent("! error fsp_fuse_notify"));
  EXPECT_TRUE(layer_.faults().empty());
  // Unmount and return are sent as separate commands to leave a gap between them. In that gap the
  // volume is gone but fsp_fuse_main_real has not returned, and requests must be answered
  // "closed".
  ASSERT_TRUE(layer_.Send("unmount"));
  ASSERT_TRUE(layer_.WaitEvent("! destroy"));
  EXPECT_EQ(layer_.Call("getattr /")->rc, "closed");
  ASSERT_TRUE(layer_.Send("return"));
  EXPECT_EQ(MainResult(), 0);
}

// The real layer's notify uses its volume object unchecked: before the volume exists and
// after it is deleted, a call crashes the process. The stand-in records it as a fault.
TEST_F(StandinLayerTest, NotifyOutsideTheVolumeIsAFault) {
  fake::notifyAtStartup = true;
  StartMain({"prog", "X:"});
  ASSERT_TRUE(layer_.Accept());
  ASSERT_TRUE(layer_.WaitMain());
  auto notify = FullLayer().Proc<abi::fsp_fuse_notify_t>("fsp_fuse_notify");
  // The fuse pointer is there before the mount and is used until after the unmount. It does not
  // tell whether the volume exists, so the layer has to keep track of that itself.
  abi::fuse *f = fake::Context()->fuse;
  // The caller gets 0 for a faulty call as for a good one; only the list of faults tells them
  // apart.
  EXPECT_EQ(notify(&fake::env, f, "/before", 0x4), 0);
  ASSERT_TRUE(layer_.Mount());
  EXPECT_EQ(notify(&fake::env, f, "/during", 0x4), 0);
  ASSERT_TRUE(layer_.WaitEvent("! notify /during 0x4"));
  ASSERT_TRUE(layer_.Send("unmount"));
  ASSERT_TRUE(layer_.WaitEvent("! destroy"));
  EXPECT_EQ(notify(&fake::env, f, "/after", 0x8), 0);
  ASSERT_TRUE(layer_.WaitEvent("! fault notify-outside-volume /after"));
  ASSERT_TRUE(layer_.Send("return"));
  EXPECT_EQ(MainResult(), 0);
  // The faults come in the order of the calls. "/early" stands second because statfs sends it
  // during the mount. "/during" is not among them: it is the one notification counted below.
  EXPECT_EQ(layer_.TakeFaults(), (std::vector<std::string>{"notify-outside-volume /before",
                                                           "notify-outside-volume /early",
                                                           "notify-outside-volume /after"}));
  EXPECT_EQ(layer_.notifications().size(), 1u);
}

// init and the layer's own questions come first, in order, on the thread that called
// fsp_fuse_main_real; requests come on other threads; the volume goes before destroy.
TEST_F(StandinLayerTest, StartupCallsInOrderOnTheMainThreadAndShutdownOrder) {
  StartMounted();
  ASSERT_EQ(layer_.Call("access /x 0")->rc, "0");
  ASSERT_TRUE(layer_.Unmount());
  EXPECT_EQ(MainResult(), 0);
  std::vector<std::string> calls = fake::Calls();
  std::vector<std::thread::id> threads = fake::Threads();
  // One init, five start-up questions, the access request and destroy. The exact count means that
  // the layer asks nothing else on its own.
  ASSERT_EQ(calls.size(), 8u);
  const char *expected[] = {"init 0x21e00061 data", "statfs / zeroed=1", "getattr / zeroed=1",
                            "readlink / 1024", "getattr /. zeroed=1"};
  for (size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(calls[i], expected[i]);
  // Fixes only the path, the size 0 and the missing buffer; the name of the attribute in between
  // is left open.
  EXPECT_TRUE(calls[5].starts_with("getxattr / ") && calls[5].ends_with(" 0 nobuffer")) << calls[5];
  EXPECT_TRUE(calls[6].starts_with("access /x 0")) << calls[6];
  EXPECT_EQ(calls[7], "destroy init");
  std::thread::id mainThread = threads[0];
  // The entries after init that belong to the main thread. Entry 6 is left out, since the access
  // request has to run on another one.
  const size_t onMain[] = {1, 2, 3, 4, 5, 7};
  for (size_t i : onMain)
    EXPECT_EQ(threads[i], mainThread) << calls[i];
  EXPECT_NE(threads[6], mainThread);
  // The events tell the same story.
  for (const char *event : {"! probe statfs / 0", "! probe getattr / 0", "! probe readlink / 0",
                            "! probe getattr /. 0", "! probe getxattr / 4", "! volume deleted"})
    EXPECT_TRUE(layer_.WaitEvent(event, 0ms)) << event;
}

TEST_F(StandinLayerTest, StartupFailureAbortsBeforeAnyRequest) {
  struct Case {
    int statfsRc, rootRc;
    uint32_t rootMode;
    // The layer's questions come in this order, and each case spoils one answer while those before
    // it stay good. The reason therefore names the check that failed: statfs with -5, getattr with
    // -2, or a root that getattr describes as a regular file.
    const char *reason;
  } cases[] = {
      {-5, 0, 0x41ed, "statfs"}, {0, -2, 0x41ed, "getattr"}, {0, 0, 0x81a4, "not-a-directory"}};
  for (const Case &c : cases) {
    pt::StandinController layer;
    layer.Export();
    fake::statfsRc = c.statfsRc;
    fake::rootRc = c.rootRc;
    fake::rootMode = c.rootMode;
    fake::ForgetCalls();
    StartMain({"prog"});
    ASSERT_TRUE(layer.Accept());
    ASSERT_TRUE(layer.WaitMain());
    EXPECT_FALSE(layer.Mount()) << c.reason;
    EXPECT_EQ(MainResult(), 1) << c.reason;
    // No waiting time is needed: fsp_fuse_main_real has returned, so the events it sent on its way
    // out have to be here already.
    EXPECT_TRUE(layer.WaitEvent(std::string("! abort ") + c.reason, 0ms)) << c.reason;
    EXPECT_TRUE(layer.WaitEvent("! destroy", 0ms)) << c.reason;
    // The failed start must not announce a volume at any point. destroy is still called, because
    // init had already run.
    EXPECT_FALSE(layer.WaitEvent("! volume", 0ms)) << c.reason;
    EXPECT_EQ(fake::LastCall(), "destroy init") << c.reason;
    EXPECT_TRUE(layer.WaitClosed());
  }
}

TEST_F(StandinLayerTest, ExitFromAnOperationUnmountsAndReturns) {
  StartMounted();
  // The request that asks for the exit still gets its own reply; the shutdown must not swallow it.
  EXPECT_EQ(layer_.Call("release /exit 1")->rc, "0");
  ASSERT_TRUE(layer_.WaitEvent("! exit"));
  ASSERT_TRUE(layer_.WaitEvent("! destroy"));
  // Requests after the exit are turned away; the layer reads on until the controller answers.
  EXPECT_EQ(layer_.Call("getattr /")->rc, "closed");
  ASSERT_TRUE(layer_.Send("return"));
  EXPECT_EQ(MainResult(), 0);
  EXPECT_EQ(fake::LastCall(), "destroy init");
  EXPECT_TRUE(layer_.WaitClosed());
}

// File data travels raw in the frame's tail, NUL and 0xFF bytes included, both ways.
TEST_F(StandinLayerTest, RawTailsCarryDataBothWays) {
  StartMounted();
  // The bytes include "*", "%" and "~", which mean something in a request's text, and a NUL at
  // either end. If the layer read a tail as text or as a C string, the data would change or be cut
  // short.
  const std::string data("\0\xff*%~ \n\0", 8);
  auto written = layer_.CallWithTail("write /a 3 77 *", data);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->rc, "8");
  EXPECT_EQ(fake::LastCall(), "write /a 3 fh=77 flags=0x0 " + protocol::Encode(data));
  EXPECT_EQ(layer_.CallWithTail("setxattr /a user.x * 0", data)->rc, "0");
  EXPECT_EQ(fake::LastCall(), "setxattr /a user.x " + protocol::Encode(data) + " 0");
  auto read = layer_.Call("read /a 16 0 77");
  ASSERT_TRUE(read);
  // Compared with the fake's eight bytes as they are, so the NUL before the last letter must not
  // have cut the answer.
  EXPECT_EQ(read->Text(0), std::string("a b%~\n\0z", 8));
  ASSERT_TRUE(layer_.Unmount());
  EXPECT_EQ(MainResult(), 0);
}

// A frame cut short by the end of the channel, or a length of zero or over the limit, ends the
// channel: the layer takes nothing after it, still answers and keeps what it had taken,
// unmounts and returns. A bad length needs no end of the channel to be noticed.
TEST_F(StandinLayerTest, BrokenFramesEndTheChannelCleanly) {
  // Makes only the four bytes of a frame's length, so that a case can put a wrong length in front
  // of a body or send a piece of one.
  auto length = [](uint32_t n) {
    std::string bytes(4, '\0');
    protocol::PutLength(bytes.data(), n);
    return bytes;
  };
  struct Case {
    const char *what;
    std::string bytes;
    // Whether SendRaw ends the channel after the bytes. A frame cut short is known to be one only
    // at that end, while a length out of bounds has to be noticed with the channel still open.
    bool close;
    const char *error;
  } cases[] = {
      {"length cut short", length(16).substr(0, 3), true, "the channel ended inside a frame"},
      {"body cut short", protocol::Frame("9 getattr /")->substr(0, 9), true,
       "the channel ended inside a frame"},
      {"zero length", length(0) + protocol::Frame("9 getattr /").value(), false,
       "a frame length out of bounds; the channel is closed"},
      {"length over the limit", length(protocol::kMaxFrame + 1) + "9 getattr /", false,
       "a frame length out of bounds; the channel is closed"},
  };
  for (const Case &c : cases) {
    pt::StandinController layer;
    layer.Export();
    fake::ForgetCalls();
    StartMain({"prog"});
    ASSERT_TRUE(layer.Accept()) << c.what;
    ASSERT_TRUE(layer.WaitMain()) << c.what;
    ASSERT_TRUE(layer.Mount()) << c.what;
    // Waits for its reply before the broken bytes go out, so this write was taken for certain and
    // must still be in the log at the end.
    auto kept = layer.CallWithTail("write /a 0 77 *", "kept");
    ASSERT_TRUE(kept) << c.what;
    EXPECT_EQ(kept->rc, "4") << c.what;
    ASSERT_TRUE(layer.SendRaw(c.bytes, c.close)) << c.what;
    EXPECT_TRUE(layer.WaitEvent("! destroy")) << c.what;
    EXPECT_EQ(MainResult(), 0) << c.what;
    auto calls = fake::Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "write /a 0 fh=77 flags=0x0 kept"), calls.end())
        << c.what;
    // The prefix matches "/" and "/." alike. A third match would mean that the layer had run the
    // "9 getattr /" that follows or makes up the broken bytes.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string &call) { return call.starts_with("getattr /"); }),
              2)
        << c.what; // the two start-up questions only
    EXPECT_EQ(layer.errors(), std::vector<std::string>{c.error}) << c.what;
  }
}

// Only a layer that presents the controller's secret first is served: any other is cut off
// before it learns anything, and returns.
TEST_F(StandinLayerTest, WrongSecretIsTurnedAway) {
  // Both texts have to lead to the same end: no connection for the controller, 1 from
  // fsp_fuse_main_real and not one call to the file system, init included.
  for (const char *presented : {"0123456789abcdef0123456789abcdef", ""}) {
    pt::StandinController layer;
    layer.SetPresentedToken(presented);
    layer.Export();
    fake::ForgetCalls();
    StartMain({"prog"});
    EXPECT_FALSE(layer.Accept()) << presented;
    EXPECT_EQ(MainResult(), 1) << presented;
    EXPECT_EQ(fake::LastCall(), "<none>") << presented;
  }
}

using Calls = std::vector<std::string>;

// Each Windows-level request makes the calls the real layer makes for it, in its order, with
// the flags of the C run-time numbering and the path the handle was opened with.
TEST_F(StandinLayerTest, WindowsRequestsBecomeTheLayersCalls) {
  StartMounted();
  pt::WinHandleResult created = layer_.WinCreate("/n");
  ASSERT_TRUE(created);
  // The layer's own number for this open, used in the later Windows-level requests. The fake's
  // handle is the 78 in the logged calls.
  uint64_t n = created.handle;
  EXPECT_EQ(Made(), (Calls{"getattr / zeroed=1", "create /n 0x1ff fh=0 flags=0x502", "chown /n 0 0",
                           "fgetattr /n fh=78 flags=0x502", "getpath /n 1024 fh=78 flags=0x502"}));
  EXPECT_EQ(layer_.WinWrite(n, 10, "abc"), 3);
  EXPECT_EQ(Made(), (Calls{"fgetattr /n fh=78 flags=0x502", "write /n 10 fh=78 flags=0x502 abc"}));
  // An append has no offset of its own. The layer takes the size from fgetattr, 42 in the fake,
  // and writes there.
  EXPECT_EQ(layer_.WinAppend(n, "z"), 1);
  EXPECT_EQ(Made(), (Calls{"fgetattr /n fh=78 flags=0x502", "write /n 42 fh=78 flags=0x502 z"}));
  EXPECT_EQ(layer_.WinFlush(n), 0);
  EXPECT_EQ(Made(), (Calls{"fsync /n 0 fh=78 flags=0x502", "fgetattr /n fh=78 flags=0x502"}));
  // Each kind of attribute has its own operation. Access and write time share utimens, and
  // creation and change time follow separately; one fgetattr at the end fetches the new state.
  EXPECT_EQ(layer_.WinSetinfo(n, "attrs=0x8000 atime=1.2 mtime=3.4 crtime=5.6 ctime=7.8"), 0);
  EXPECT_EQ(Made(), (Calls{"chflags /n 0x8000", "utimens /n 1.000000002 3.000000004",
                           "setcrtime /n 5.000000006", "setchgtime /n 7.000000008",
                           "fgetattr /n fh=78 flags=0x502"}));
  // utimens takes two times, so the one not given is filled with 0.1073741822, the value that
  // "omit" produced above. Without it a change of the write time would also set the access time.
  EXPECT_EQ(layer_.WinSetinfo(n, "mtime=3.4"), 0);
  EXPECT_EQ(Made(),
            (Calls{"utimens /n 0.1073741822 3.000000004", "fgetattr /n fh=78 flags=0x502"}));
  EXPECT_EQ(layer_.WinSetsize(n, 5), 0);
  EXPECT_EQ(Made(), (Calls{"ftruncate /n 5 fh=78 flags=0x502"}));
  EXPECT_EQ(layer_.WinRead(n, 4, 2).data, "a b%");
  EXPECT_EQ(Made(), (Calls{"read /n 4 2 fh=78 flags=0x502"}));
  EXPECT_EQ(layer_.WinClose(n), 0);
  EXPECT_EQ(Made(), (Calls{"flush /n fh=78 flags=0x502", "release /n fh=78 flags=0x502"}));

  // Opening an existing file passes the access mode only; append-only access is 1, and its
  // writes go to the end the layer learns from fgetattr.
  struct Case {
    const char *options;
    const char *flags;
  } opens[] = {{"access=0", "0x0"}, {"access=1", "0x1"}, {"", "0x2"}, {"append=1", "0x1"}};
  for (const Case &c : opens) {
    pt::WinHandleResult h = layer_.WinOpen("/a", c.options);
    ASSERT_TRUE(h) << c.options;
    EXPECT_EQ(Made(), (Calls{"getattr /a zeroed=1", "getattr /a zeroed=1",
                             std::string("open /a fh=0 flags=") + c.flags,
                             std::string("getpath /a 1024 fh=77 flags=") + c.flags}))
        << c.options;
    // The calls made by the close are dropped by the Made() that follows, so the next case starts
    // with an empty list.
    EXPECT_EQ(layer_.WinClose(h.handle), 0);
    Made();
  }
  pt::WinHandleResult appending = layer_.WinOpen("/a", "append=1");
  Made();
  // The offset 3 is ignored because the handle may only append: the byte goes to 42, the size
  // fgetattr reported.
  EXPECT_EQ(layer_.WinWrite(appending.handle, 3, "y"), 1);
  EXPECT_EQ(Made(), (Calls{"fgetattr /a fh=77 flags=0x1", "write /a 42 fh=77 flags=0x1 y"}));
  EXPECT_EQ(layer_.WinClose(appending.handle), 0);
  Made();

  // An existing file is opened like any other and then cut to zero through its handle; no create
  // and no unlink is involved.
  pt::WinHandleResult over = layer_.WinOverwrite("/a");
  ASSERT_TRUE(over);
  EXPECT_EQ(Made(), (Calls{"getattr /a zeroed=1", "getattr /a zeroed=1", "open /a fh=0 flags=0x2",
                           "getpath /a 1024 fh=77 flags=0x2", "ftruncate /a 0 fh=77 flags=0x2",
                           "fgetattr /a fh=77 flags=0x2"}));
  EXPECT_EQ(layer_.WinClose(over.handle), 0);
  Made();

  // A failed write check stops the write.
  pt::WinHandleResult gone = layer_.WinOpen("/gone");
  // The -2 comes from the fgetattr that precedes a write. No write may appear in the calls below,
  // but the close still flushes and releases the handle.
  EXPECT_EQ(layer_.WinWrite(gone.handle, 0, "x"), -2);
  EXPECT_EQ(layer_.WinClose(gone.handle), 0);
  EXPECT_EQ(Made(),
            (Calls{"getattr /gone zeroed=1", "getattr /gone zeroed=1", "open /gone fh=0 flags=0x2",
                   "getpath /gone 1024 fh=77 flags=0x2", "fgetattr /gone fh=77 flags=0x2",
                   "flush /gone fh=77 flags=0x2", "release /gone fh=77 flags=0x2"}));

  // A new directory is opened right after it is made, and the close gives back that handle, 99.
  // The parent is looked up first, as for a new file.
  pt::WinHandleResult dir = layer_.WinMkdir("/made");
  ASSERT_TRUE(dir);
  EXPECT_EQ(layer_.WinClose(dir.handle), 0);
  EXPECT_EQ(Made(),
            (Calls{"getattr / zeroed=1", "mkdir /made 0x1ff", "opendir /made fh=0 flags=0x0",
                   "chflags /made 0x0", "chown /made 0 0", "getattr /made zeroed=1",
                   "getpath /made 1024 fh=99 flags=0x0", "releasedir /made fh=99 flags=0x0"}));
  // Both failures end the sequence where they happen: the refused mkdir is followed by no opendir,
  // and "/newer", absent like other names starting with "/new", is looked up once and not opened.
  EXPECT_EQ(layer_.WinMkdir("/exists").rc, -17);
  EXPECT_EQ(layer_.WinOpen("/newer").rc, -2);
  EXPECT_EQ(Made(),
            (Calls{"getattr / zeroed=1", "mkdir /exists 0x1ff", "getattr /newer zeroed=1"}));

  // A link is opened without any call of its own.
  pt::WinHandleResult link = layer_.WinOpen("/link");
  EXPECT_EQ(layer_.WinClose(link.handle), 0);
  EXPECT_EQ(Made(), (Calls{"getattr /link zeroed=1", "getattr /link zeroed=1"}));

  ASSERT_TRUE(layer_.Unmount());
  EXPECT_EQ(MainResult(), 0);
}

TEST_F(StandinLayerTest, ListingsAskForWhatTheFillerLeftOut) {
  StartMounted();
  pt::WinHandleResult dir = layer_.WinOpen("/dir");
  ASSERT_TRUE(dir);
  EXPECT_EQ(Made(), (Calls{"getattr /dir zeroed=1", "getattr /dir zeroed=1",
                           "opendir /dir fh=0 flags=0x2", "getpath /dir 1024 fh=99 flags=0x2"}));
  // One readdir, then a getattr for each entry the filler gave no stat for, and for the link. "."
  // is asked about under the path of the directory itself, so it appears as "/dir". "a b" needs no
  // question.
  pt::WinListing listing = layer_.WinList(dir.handle);
  ASSERT_EQ(listing.rc, 0);
  EXPECT_EQ(Made(), (Calls{"readdir /dir 0 fh=99 flags=0x2", "getattr /dir zeroed=1",
                           "getattr /dir/c zeroed=1", "getattr /dir/d zeroed=1"}));
  std::vector<std::string> names;
  for (pt::WinEntry &e : listing.entries)
    names.push_back(e.name + ":" + protocol::Hex(e.stat.mode));
  // "a b" keeps the filler's stat; "d", a link in the filler's stat, is described by getattr.
  EXPECT_EQ(names, (std::vector<std::string>{".:0x41ed", "a b:0x41ed", "c:0x81a4", "d:0x81a4"}));
  EXPECT_EQ(layer_.WinClose(dir.handle), 0);
  Made();

  pt::WinHandleResult root = layer_.WinOpen("/");
  listing = layer_.WinList(root.handle);
  // Three and not four: the root's listing leaves "." out. The calls below also show that the
  // children's paths get one slash, "/c" and not "//c".
  EXPECT_EQ(listing.entries.size(), 3u);
  EXPECT_EQ(Made(), (Calls{"getattr / zeroed=1", "getattr / zeroed=1", "opendir / fh=0 flags=0x2",
                           "getpath / 1024 fh=99 flags=0x2", "readdir / 0 fh=99 flags=0x2",
                           "getattr /c zeroed=1", "getattr /d zeroed=1"}));
  EXPECT_EQ(layer_.WinClose(root.handle), 0);
  ASSERT_TRUE(layer_.Unmount());
  EXPECT_EQ(MainResult(), 0);
}

TEST_F(StandinLayerTest, DeletionHappensAtTheLastCloseAndIgnoresItsResult) {
  // The second capability makes the layer ask access, with the mask 1073741824, before it grants a
  // delete. In the calls below the open with delete=1 has that question and the plain open does
  // not.
  StartMounted(abi::kCapStatEx | abi::kCapDeleteAccess);
  pt::WinHandleResult first = layer_.WinOpen("/a", "delete=1");
  pt::WinHandleResult second = layer_.WinOpen("/a");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Made(),
            (Calls{"getattr /a zeroed=1", "access /a 1073741824 ctx=0,0,0,0x0 init fuse",
                   "getattr /a zeroed=1", "open /a fh=0 flags=0x2",
                   "getpath /a 1024 fh=77 flags=0x2", "getattr /a zeroed=1", "getattr /a zeroed=1",
                   "open /a fh=0 flags=0x2", "getpath /a 1024 fh=77 flags=0x2"}));
  // The other handle is still open, so this close only flushes and releases. The unlink comes with
  // the second close, although that handle was opened without delete, and it comes before that
  // handle's own flush and release.
  EXPECT_EQ(layer_.WinClose(first.handle), 0);
  EXPECT_EQ(Made(), (Calls{"flush /a fh=77 flags=0x2", "release /a fh=77 flags=0x2"}));
  EXPECT_EQ(layer_.WinClose(second.handle), 0);
  EXPECT_EQ(Made(), (Calls{"unlink /a", "flush /a fh=77 flags=0x2", "release /a fh=77 flags=0x2"}));

  // A directory with entries refuses at once; an empty one goes at its close without a second
  // look, and rmdir's refusal changes nothing for the program.
  pt::WinHandleResult full = layer_.WinOpen("/dir");
  // The layer reads the directory to decide: "/dir" has more than "." and ".." and is refused with
  // -41, so no rmdir follows at its close. "/empty" passes, and its rmdir comes before the
  // releasedir.
  EXPECT_EQ(layer_.WinDelete(full.handle), -41);
  EXPECT_EQ(layer_.WinClose(full.handle), 0);
  pt::WinHandleResult empty = layer_.WinOpen("/empty");
  EXPECT_EQ(layer_.WinDelete(empty.handle), 0);
  EXPECT_EQ(layer_.WinClose(empty.handle), 0);
  EXPECT_EQ(
      Made(),
      (Calls{"getattr /dir zeroed=1", "getattr /dir zeroed=1", "opendir /dir fh=0 flags=0x2",
             "getpath /dir 1024 fh=99 flags=0x2", "getattr /dir zeroed=1",
             "access /dir 1073741824 ctx=0,0,0,0x0 init fuse", "readdir /dir 0 fh=99 flags=0x2",
             "releasedir /dir fh=99 flags=0x2", "getattr /empty zeroed=1",
             "getattr /empty zeroed=1", "opendir /empty fh=0 flags=0x2",
             "getpath /empty 1024 fh=99 flags=0x2", "getattr /empty zeroed=1",
             "access /empty 1073741824 ctx=0,0,0,0x0 init fuse", "readdir /empty 0 fh=99 flags=0x2",
             "rmdir /empty", "releasedir /empty fh=99 flags=0x2"}));
  ASSERT_TRUE(layer_.Unmount());
  EXPECT_EQ(MainResult(), 0);
}

TEST_F(StandinLayerTest, RenameLooksTheNewNameUpAndLeavesTheHandlesPath) {
  StartMounted(abi::kCapStatEx | abi::kCapCaseInsensitive);
  pt::WinHandleResult h = layer_.WinOpen("/a");
  ASSERT_TRUE(h);
  Made();
  // Windows opens the new name's folder first and closes it last; the layer looks the new name
  // up for its access check, again for the delete check of a name to replace, and once more.
  const Calls openRoot = {"getattr / zeroed=1", "getattr / zeroed=1", "opendir / fh=0 flags=0x0",
                          "getpath / 1024 fh=99 flags=0x0"};
  // Without replace an existing name is refused with -17 after two lookups. With replace a third
  // follows: the directory is refused with -13, while the file lets the rename go ahead. "/new" is
  // absent and "/A" is the entry itself, so those two need no replace.
  struct Case {
    const char *to;
    bool replace;
    int rc;
    Calls calls;
  } cases[] = {
      {"/b", false, -17, {"getattr /b zeroed=1", "getattr /b zeroed=1"}},
      {"/dir",
       true,
       -13,
       {"getattr /dir zeroed=1", "getattr /dir zeroed=1", "getattr /dir zeroed=1"}},
      {"/b",
       true,
       0,
       {"getattr /b zeroed=1", "getattr /b zeroed=1", "getattr /b zeroed=1", "rename /a /b"}},
      {"/new", false, 0, {"getattr /new zeroed=1", "getattr /new zeroed=1", "rename /a /new"}},
      // Only the case differs: the same entry on a case-insensitive volume.
      {"/A", false, 0, {"getattr /A zeroed=1", "getattr /A zeroed=1", "rename /a /A"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(layer_.WinRename(h.handle, c.to, c.replace), c.rc) << c.to;
    // The sequence for the new name is the same each time: its folder is opened, the case's own
    // calls run, and the folder is released, after a refusal too.
    Calls expected = openRoot;
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    expected.push_back("releasedir / fh=99 flags=0x0");
    EXPECT_EQ(Made(), expected) << c.to;
  }
  // The handle keeps the path it was opened with. After three renames that succeeded, its write,
  // flush and release still name "/a", so a file system has to go by the handle here and not by
  // the path.
  EXPECT_EQ(layer_.WinWrite(h.handle, 0, "x"), 1);
  EXPECT_EQ(layer_.WinClose(h.handle), 0);
  EXPECT_EQ(Made(), (Calls{"fgetattr /a fh=77 flags=0x2", "write /a 0 fh=77 flags=0x2 x",
                           "flush /a fh=77 flags=0x2", "release /a fh=77 flags=0x2"}));
  // A number that belongs to no open handle is answered "bad" and does not disturb the mount,
  // which still ends normally.
  EXPECT_EQ(layer_.Call("win.close 999999")->rc, "bad");
  ASSERT_TRUE(layer_.Unmount());
  EXPECT_EQ(MainResult(), 0);
}

} // namespace
