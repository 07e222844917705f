// The stand-in layer on its own: loaded into this process and driven through its protocol
// with a fake file system, so that tests of parlin can trust what it reports.
#include "fusehost/fuse_abi.h"
#include "standin_codec.h"
#include "standin_controller.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace abi = parlin::abi;
namespace pt = parlin::testing;
namespace sc = parlin::standin;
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
  // A name that the DLL does not export gives a null function pointer, so callers ask only for
  // names the loaded variant has. The step through void * keeps the cast between unrelated
  // function types free of compiler warnings.
  template <typename Fn> Fn Proc(const char *name) const {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(::GetProcAddress(module_, name)));
  }

private:
  HMODULE module_;
};

// The static is built on the first call, which C++ makes thread-safe, and destroyed at process
// exit. The tests and the fake's callbacks thus share one module and its state.
const LoadedLayer &FullLayer() {
  static LoadedLayer layer(pt::StandinDll(pt::Layer::kFull));
  return layer;
}

// The names in a DLL's export table, read from the file.
std::set<std::string> ExportNames(const std::filesystem::path &dll) {
  // The PE headers are parsed from the raw bytes, so no variant has to be loaded and run its
  // start-up code just to be listed.
  std::ifstream in(dll, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = [&](size_t off) { return image.data() + off; };
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, at(0), sizeof dos);
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, at(static_cast<size_t>(dos.e_lfanew)), sizeof nt);
  // The section table follows the optional header directly. Its place is computed from the size
  // recorded in the file header, not from sizeof, because that recorded size is what fixes the
  // layout.
  auto *sections = reinterpret_cast<const IMAGE_SECTION_HEADER *>(
      at(static_cast<size_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
         nt.FileHeader.SizeOfOptionalHeader));
  // Turns an address relative to the loaded image into an offset in the file. With a section at
  // address 0x2000 whose raw data starts at 0x600, 0x2010 becomes 0x610. An address outside every
  // section gives 0, the start of the file.
  auto fileOffset = [&](DWORD rva) -> size_t {
    for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
      const auto &s = sections[i];
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.Misc.VirtualSize)
        return rva - s.VirtualAddress + s.PointerToRawData;
    }
    return 0;
  };
  IMAGE_EXPORT_DIRECTORY dir;
  // Entry 0 of the data directory is the export table. Its addresses are relative to the loaded
  // image too, so each one goes through fileOffset before use.
  std::memcpy(&dir, at(fileOffset(nt.OptionalHeader.DataDirectory[0].VirtualAddress)), sizeof dir);
  std::set<std::string> names;
  // AddressOfNames leads to an array of 32-bit addresses, each pointing to a NUL-terminated name;
  // hence two translations per name.
  for (DWORD i = 0; i < dir.NumberOfNames; ++i) {
    DWORD rva;
    std::memcpy(&rva, at(fileOffset(dir.AddressOfNames) + i * sizeof rva), sizeof rva);
    names.insert(at(fileOffset(rva)));
  }
  return names;
}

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
    // Comparing whole sets catches an additional export as well as a lost one.
    EXPECT_EQ(ExportNames(pt::StandinDll(c.layer)), expected) << (c.missing ? c.missing : "full");
  }
}

// The fake file system: every operation logs its decoded inputs and gives fixed outputs.
namespace fake {

// Guards calls and barrierArrivals, which the layer's request threads change while the test thread
// reads or resets them.
std::mutex mutex;
std::vector<std::string> calls;
int data;      // handed to fsp_fuse_main_real
int initToken; // returned by init
// A test sets this before it starts the layer; init then asks for these bits as far as they were
// offered.
std::atomic<unsigned> wantMask{abi::kCapStatEx};
// Set by init from the granted bits. It decides whether getattr may write the extended stat record
// or must stay within the plain one.
std::atomic<bool> statEx{false};
std::condition_variable barrierChanged;
int barrierArrivals = 0;

// The two callbacks return values that reveal their argument: daemonize answers 3 only for 1, and
// the signal handler entry answers 4 only for null. The null entries let the main event show how
// unset members are reported.
abi::fsp_fuse_env env = {abi::kEnvWindows,
                         std::malloc,
                         std::free,
                         [](int foreground) { return foreground + 2; },
                         [](void *p) { return p ? -1 : 4; },
                         nullptr,
                         nullptr,
                         {nullptr, nullptr}};

// Takes the mutex itself, and std::mutex is not recursive, so an operation must log before it
// locks, as flush does.
void Log(const std::string &s) {
  std::lock_guard lock(mutex);
  calls.push_back(s);
}

// Returns a copy made under the lock, so the text stays valid while other threads add calls.
std::string LastCall() {
  std::lock_guard lock(mutex);
  return calls.empty() ? "<none>" : calls.back();
}

// Building a std::string from a null pointer is undefined, so null gets a visible text of its own.
std::string P(const char *p) { return p ? p : "(null)"; }
std::string Fi(const abi::fuse_file_info *fi) {
  return "fh=" + std::to_string(fi->fh) + " flags=" + sc::Hex(static_cast<unsigned>(fi->flags));
}

// Only the addresses of data and initToken matter; their values are not read. Comparing pointers
// tells whether the layer passes on the caller's pointer or the one that init returned.
std::string Who(void *privateData) {
  return privateData == &initToken ? "init" : privateData == &data ? "data" : "other";
}

abi::fuse_context *Context() {
  return FullLayer().Proc<abi::fsp_fuse_get_context_t>("fsp_fuse_get_context")(&env);
}

bool AllZero(const void *p, size_t n) {
  auto *b = static_cast<const unsigned char *>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// Each field gets a different number, so two swapped or shifted fields show up in kFullStat.
// st_flags lies beyond the plain record and is written only when the extended one was agreed on in
// init.
void FillStat(abi::fuse_stat *st) {
  *st = {1, 2, 0x81a4, 3, 4, 5, 6, 7, {8, 9}, {10, 11}, {12, 13}, 14, 15, {16, 17}};
  if (statEx)
    reinterpret_cast<abi::fuse_stat_ex *>(st)->st_flags = 18;
}

// Copies at most size bytes, adds no terminator and returns the number copied, so a short buffer
// yields a cut result: "/target" into 4 bytes leaves "/tar".
int Fill(char *buf, size_t size, std::string_view content) {
  size_t n = std::min(size, content.size());
  std::memcpy(buf, content.data(), n);
  return static_cast<int>(n);
}

abi::fuse_operations Operations() {
  abi::fuse_operations ops{};
  ops.getattr = [](const char *p, abi::fuse_stat *st) {
    // The length checked follows statEx: 160 bytes with the extended record, 128 without it. The
    // check must come before FillStat overwrites the record.
    Log("getattr " + P(p) + " zeroed=" + std::to_string(AllZero(st, statEx ? 160 : 128)));
    FillStat(st);
    return 0;
  };
  ops.fgetattr = [](const char *p, abi::fuse_stat *st, abi::fuse_file_info *fi) {
    Log("fgetattr " + P(p) + " " + Fi(fi));
    // Sets a field and still fails, so the test can see that the layer reports the record along
    // with a negative result.
    st->st_size = 42;
    return -2;
  };
  ops.readlink = [](const char *p, char *buf, size_t size) {
    Log("readlink " + P(p) + " " + std::to_string(size));
    // Writes one byte more than the stated size on purpose, to make the layer report "overrun".
    // All the bytes are 'x', so the reply says "nonul" as well.
    if (P(p) == "/overrun") {
      std::memset(buf, 'x', size + 1);
      return 0;
    }
    // The length 8 counts the terminating NUL, which therefore reaches the buffer only when size
    // is at least 8.
    Fill(buf, size, std::string_view("/target", 8));
    return 0;
  };
  ops.mknod = [](const char *p, uint32_t mode, uint32_t dev) {
    Log("mknod " + P(p) + " " + sc::Hex(mode) + " " + std::to_string(dev));
    return 0;
  };
  ops.mkdir = [](const char *p, uint32_t mode) {
    Log("mkdir " + P(p) + " " + sc::Hex(mode));
    return -17;
  };
  ops.unlink = [](const char *p) {
    Log("unlink " + P(p));
    return 0;
  };
  ops.rmdir = [](const char *p) {
    Log("rmdir " + P(p));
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
    Log("chmod " + P(p) + " " + sc::Hex(mode));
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
    fi->fh = 77;
    // Sets bits in the file info so that the reply must carry them back: "0 77 0x9" for open,
    // against "0 78 0x0" for create, which leaves them alone.
    fi->bits = 0x9;
    return 0;
  };
  ops.read = [](const char *p, char *buf, size_t size, int64_t off, abi::fuse_file_info *fi) {
    Log("read " + P(p) + " " + std::to_string(size) + " " + std::to_string(off) + " " + Fi(fi));
    // The explicit length keeps the NUL in the middle of the data. The bytes also include a space,
    // '%', '~' and a newline, which the reply has to escape.
    return Fill(buf, size, std::string_view("a b%~\n\0z", 8));
  };
  ops.write = [](const char *p, const char *buf, size_t size, int64_t off,
                 abi::fuse_file_info *fi) {
    Log("write " + P(p) + " " + std::to_string(off) + " " + Fi(fi) + " " +
        sc::Encode(std::string_view(buf ? buf : "", size)));
    return static_cast<int>(size);
  };
  ops.statfs = [](const char *p, abi::fuse_statvfs *v) {
    Log("statfs " + P(p) + " zeroed=" + std::to_string(AllZero(v, sizeof *v)));
    *v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    return 0;
  };
  ops.flush = [](const char *p, abi::fuse_file_info *fi) {
    Log("flush " + P(p) + " " + Fi(fi));
    if (P(p) != "/barrier")
      return 0;
    // Answers only when three requests are inside at once.
    std::unique_lock lock(mutex);
    ++barrierArrivals;
    barrierChanged.notify_all();
    // wait_for releases the mutex while it waits, so the other requests can enter and count
    // themselves. If the layer ran requests one after another, the first would wait alone for 5 s
    // and answer -110.
    return barrierChanged.wait_for(lock, 5s, [] { return barrierArrivals >= 3; }) ? 0 : -110;
  };
  ops.release = [](const char *p, abi::fuse_file_info *fi) {
    Log("release " + P(p) + " " + Fi(fi));
    // Asks for the exit from inside an operation, on the thread that serves the request, so the
    // layer has to answer this request and also wind down.
    if (P(p) == "/exit")
      FullLayer().Proc<abi::fsp_fuse_exit_t>("fsp_fuse_exit")(&env, Context()->fuse);
    return 0;
  };
  ops.fsync = [](const char *p, int datasync, abi::fuse_file_info *fi) {
    Log("fsync " + P(p) + " " + std::to_string(datasync) + " " + Fi(fi));
    return 0;
  };
  ops.setxattr = [](const char *p, const char *name, const char *value, size_t size, int flags) {
    Log("setxattr " + P(p) + " " + P(name) + " " + sc::Encode(std::string_view(value, size)) + " " +
        std::to_string(flags));
    return 0;
  };
  ops.getxattr = [](const char *p, const char *name, char *value, size_t size) {
    // A null value is the query for the size: nothing is copied and 4, the length of the
    // attribute, is returned. The log marks it with "nobuffer".
    Log("getxattr " + P(p) + " " + P(name) + " " + std::to_string(size) +
        (value ? "" : " nobuffer"));
    if (value)
      Fill(value, size, std::string_view("v\0l!", 4));
    return 4;
  };
  ops.listxattr = [](const char *p, char *list, size_t size) {
    Log("listxattr " + P(p) + " " + std::to_string(size));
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
    // Only "a b" carries a stat record; the null ones appear as "-" in the reply.
    const abi::fuse_stat *stats[] = {nullptr, &dir.st, nullptr, nullptr};
    const char *names[] = {".", "a b", "c", "d"};
    // Each entry passes the offset after itself, 1 to 4, and a nonzero answer from filler ends the
    // listing. The request's limit shows in the number of entries: -1 gives four, 1 gives two.
    for (int i = 0; i < 4; ++i)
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
    // While init runs, the context still holds the pointer given to fsp_fuse_main_real, so this
    // logs "data". Later operations see "init", because the returned pointer takes its place.
    Log("init " + sc::Hex(conn->capable) + " " + Who(Context()->private_data));
    // Masking with capable means that the fake does not ask for a bit that was not offered.
    conn->want = conn->capable & wantMask;
    statEx = (conn->want & abi::kCapStatEx) != 0;
    return &initToken;
  };
  ops.destroy = [](void *privateData) { Log("destroy " + Who(privateData)); };
  // Logs the whole context as seen on the request's own thread; this is how the tests observe the
  // values set by the ctx command.
  ops.access = [](const char *p, int mask) {
    abi::fuse_context *c = Context();
    Log("access " + P(p) + " " + std::to_string(mask) + " ctx=" + std::to_string(c->uid) + "," +
        std::to_string(c->gid) + "," + std::to_string(c->pid) + "," + sc::Hex(c->umask) + " " +
        Who(c->private_data) + (c->fuse ? " fuse" : " nofuse"));
    return 0;
  };
  ops.create = [](const char *p, uint32_t mode, abi::fuse_file_info *fi) {
    Log("create " + P(p) + " " + sc::Hex(mode) + " " + Fi(fi));
    fi->fh = 78;
    return 0;
  };
  ops.ftruncate = [](const char *p, int64_t size, abi::fuse_file_info *fi) {
    Log("ftruncate " + P(p) + " " + std::to_string(size) + " " + Fi(fi));
    return 0;
  };
  ops.utimens = [](const char *p, const abi::fuse_timespec tv[2]) {
    Log("utimens " + P(p) +
        (tv ? " " + sc::FormatTime(tv[0].tv_sec, tv[0].tv_nsec) + " " +
                  sc::FormatTime(tv[1].tv_sec, tv[1].tv_nsec)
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
        (t ? sc::FormatTime(t->tv_sec, t->tv_nsec) : std::string("null")));
    return 0;
  };
  ops.setcrtime = [](const char *p, const abi::fuse_timespec *t) {
    Log("setcrtime " + P(p) + " " +
        (t ? sc::FormatTime(t->tv_sec, t->tv_nsec) : std::string("null")));
    return 0;
  };
  ops.chflags = [](const char *p, uint32_t flags) {
    Log("chflags " + P(p) + " " + sc::Hex(flags));
    return 0;
  };
  return ops;
}

} // namespace fake

// A stat record as the layer reports it: zero fields but the given ones.
std::string Stat(std::map<std::string, std::string> given, bool ex = true) {
  // The array fixes the order of the output, since the map would sort its keys by name. A given
  // key that is not listed here is left out without notice.
  const char *order[] = {"dev",  "ino",  "mode", "nlink",   "uid",    "gid",      "rdev", "size",
                         "atim", "mtim", "ctim", "blksize", "blocks", "birthtim", "flags"};
  std::string s;
  for (const char *k : order) {
    // The four time fields are the names ending in "tim"; when not given they read as zero seconds
    // with nine decimals, while mode and flags default to hexadecimal zero. Stat({{"size", "42"}})
    // thus gives "dev=0,ino=0,mode=0x0," and so on, with size=42 in its place.
    bool time = std::string_view(k).ends_with("tim");
    std::string v = given.count(k) ? given[k] : time ? "0.000000000" : "0";
    if ((k == std::string_view("mode") || k == std::string_view("flags")) && !given.count(k))
      v = "0x0";
    // Ending the loop here drops only flags, because it is the last name in the order.
    if (k == std::string_view("flags") && !ex)
      break;
    if (!s.empty())
      s += ',';
    s.append(k).append("=").append(v);
  }
  return s;
}

// The text form of what FillStat writes, with 0x12 for its 18; the two must be changed together.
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
  void SetUp() override {
    ASSERT_NE(layer_.port(), 0);
    ::SetEnvironmentVariableW(L"PARLIN_STANDIN_PORT", std::to_wstring(layer_.port()).c_str());
    // Locked because threads of an earlier run may still be logging. The reset keeps calls and
    // arrivals of one test from counting in the next.
    std::lock_guard lock(fake::mutex);
    fake::calls.clear();
    fake::barrierArrivals = 0;
    fake::wantMask = abi::kCapStatEx;
  }
  // A std::thread that is still joinable when destroyed ends the process, so each path detaches or
  // joins it. Joining is chosen only when the result is ready, as waiting for a layer that still
  // serves would hang here: the controller is destroyed only after TearDown.
  void TearDown() override {
    ::SetEnvironmentVariableW(L"PARLIN_STANDIN_PORT", nullptr);
    // A layer still serving sees the end of the stream when the controller goes, and returns.
    if (main_.valid() && main_.wait_for(0s) != std::future_status::ready)
      runner_.detach();
    else if (runner_.joinable())
      runner_.join();
  }

  // Calls fsp_fuse_main_real on a thread, as parlin's main thread would.
  void StartMain(std::vector<std::string> args, size_t opsize = sizeof(abi::fuse_operations)) {
    // The strings move into the fixture first, because argv_ points into their buffers and the
    // layer reads them on another thread.
    args_ = std::move(args);
    argv_.clear();
    for (auto &a : args_)
      argv_.push_back(a.data());
    // Ends the array with null, as C does for main; the count passed on is args_.size() and leaves
    // it out.
    argv_.push_back(nullptr);
    ops_ = fake::Operations();
    std::packaged_task<int()> task([this, opsize] {
      auto mainReal = FullLayer().Proc<abi::fsp_fuse_main_real_t>("fsp_fuse_main_real");
      return mainReal(&fake::env, static_cast<int>(args_.size()), argv_.data(), &ops_, opsize,
                      &fake::data);
    });
    // The future has to be taken before the task is moved into the thread.
    main_ = task.get_future();
    runner_ = std::thread(std::move(task));
  }

  // Gives nullopt if the layer has not returned within kWait and leaves the thread to TearDown.
  // get() empties the future, so a second call needs another StartMain first.
  std::optional<int> MainResult() {
    if (main_.wait_for(pt::kWait) != std::future_status::ready)
      return std::nullopt;
    runner_.join();
    return main_.get();
  }

  // Follows the order of the protocol: the layer connects, reports its main event, and only then
  // is told to mount. Mount answers with the bits that init was granted.
  void StartMounted() {
    StartMain({"prog", "X:"});
    ASSERT_TRUE(layer_.Accept());
    ASSERT_TRUE(layer_.WaitMain());
    ASSERT_EQ(layer_.Mount(), abi::kCapStatEx);
  }

  pt::StandinController layer_;
  std::vector<std::string> args_;
  std::vector<char *> argv_;
  abi::fuse_operations ops_{};
  std::future<int> main_;
  std::thread runner_;
};

// Maps a member's offset in the operations table to its bit: offset 0 gives bit 0, offset 16 gives
// bit 2. The table's 464 bytes make 58 pointer-sized slots, so 64 bits are enough.
uint64_t SlotBit(size_t offset) { return uint64_t{1} << (offset / sizeof(void *)); }

TEST_F(StandinLayerTest, MainEventReportsEnvironmentTableAndArguments) {
  // The arguments include a space, an empty string and non-ASCII text, each of which could be lost
  // or split if the event did not encode them.
  StartMain({"prog", "X:", "-o", "uid=-1", "a b", "", "中文"});
  ASSERT_TRUE(layer_.Accept());
  auto main = layer_.WaitMain();
  ASSERT_TRUE(main);
  using Ops = abi::fuse_operations;
  // Built from the members that Operations() fills, so removexattr is absent. An operation added
  // to the fake must be added here too.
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
  std::map<std::string, std::string> expected = {
      {"opsize", "464"},         {"env", "0x57"},
      {"memalloc", "set"},       {"memfree", "set"},
      {"daemonize", "3"},        {"set_signal_handlers", "4"},
      {"data", "set"},           {"conv_to_win_path", "null"},
      {"winpid_to_pid", "null"}, {"reserved", "null"},
      {"slots", sc::Hex(slots)}, {"opflags", "0x0"}};
  EXPECT_EQ(main->keys, expected);
  EXPECT_EQ(main->argv,
            (std::vector<std::string>{"prog", "X:", "-o", "uid=-1", "a b", "", "中文"}));
  ASSERT_TRUE(layer_.Send("fail 0"));
  EXPECT_EQ(MainResult(), 0);
}

TEST_F(StandinLayerTest, FailReturnsAtOnceWithoutInitAndHonoursOpsize) {
  // The table is full, but a size of one pointer covers only its first slot, getattr. The layer
  // must report just that one, 0x1, and not look past the given size.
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
  // An empty log shows that neither init nor destroy ran and that the refused getattr did not
  // reach the fake.
  EXPECT_EQ(fake::LastCall(), "<none>");
}

TEST_F(StandinLayerTest, WithoutPortReturnsOne) {
  ::SetEnvironmentVariableW(L"PARLIN_STANDIN_PORT", nullptr);
  StartMain({"prog"});
  EXPECT_EQ(MainResult(), 1);
  // With a wait of 0 ms this only looks whether a connection is already pending;
  // fsp_fuse_main_real has returned by then, so none can follow.
  EXPECT_FALSE(layer_.Accept(0ms));
}

TEST_F(StandinLayerTest, InitGetsCapableAndGrantsOnlyOfferedWants) {
  // The fake wants the same two bits in both cases. In the second only kCapReadOnly is offered, so
  // nothing is left to grant.
  struct Case {
    uint32_t capable;
    uint32_t want;
  } cases[] = {{pt::kDefaultCapable, abi::kCapStatEx | abi::kCapReaddirPlus},
               {abi::kCapReadOnly, 0}};
  for (const Case &c : cases) {
    // Each round gets a controller and a port of its own, and the variable must name that port
    // before StartMain, since the layer looks it up when it runs.
    pt::StandinController layer;
    ::SetEnvironmentVariableW(L"PARLIN_STANDIN_PORT", std::to_wstring(layer.port()).c_str());
    fake::wantMask = abi::kCapStatEx | abi::kCapReaddirPlus;
    StartMain({"prog"});
    ASSERT_TRUE(layer.Accept());
    ASSERT_TRUE(layer.WaitMain());
    EXPECT_EQ(layer.Mount(c.capable), c.want);
    EXPECT_EQ(fake::LastCall(), "init " + sc::Hex(c.capable) + " data");
    auto reply = layer.Call("getattr /");
    ASSERT_TRUE(reply);
    // The extended record only when its want bit was granted.
    EXPECT_EQ(reply->Record(0).count("flags"), c.want ? 1u : 0u);
    ASSERT_TRUE(layer.Unmount());
    // Also joins the thread, which has to happen before the next round: assigning to a std::thread
    // that is still joinable ends the process.
    EXPECT_EQ(MainResult(), 0);
    EXPECT_EQ(fake::LastCall(), "destroy init");
  }
}

TEST_F(StandinLayerTest, RequestsReachTheOperationsAndReportTheirOutputs) {
  StartMounted();
  const std::string readdirStat = Stat({{"mode", "0x41ed"}, {"flags", "0x2"}});
  // Paths and data are percent-encoded, and "~" alone stands for empty data, so a real tilde is
  // sent as %7E. Numbers may be decimal or hexadecimal: mode 493 arrives as 0x1ed and uid -1 as
  // 4294967295. In a time, the part after the dot is a count of nanoseconds, not a fraction, so
  // 1.5 arrives as 1.000000005.
  struct Case {
    const char *request;
    std::string reply; // after the id
    std::string call;  // the fake's log line
  } cases[] = {
      {"getattr /a%20b", "0 " + kFullStat, "getattr /a b zeroed=1"},
      {"getattr null", "0 " + kFullStat, "getattr (null) zeroed=1"},
      {"fgetattr /f 5 flags=0x8002", "-2 " + Stat({{"size", "42"}}),
       "fgetattr /f fh=5 flags=0x8002"},
      {"readlink /l 64", "0 /target", "readlink /l 64"},
      {"readlink /l 4", "0 /tar nonul", "readlink /l 4"},
      {"readlink /overrun 4", "0 xxxx nonul overrun", "readlink /overrun 4"},
      {"mknod /n 0x81a4 7", "0", "mknod /n 0x81a4 7"},
      {"mkdir /d 493", "-17", "mkdir /d 0x1ed"},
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
      {"readdir /d 99 -1", "0 4 . 1 - a%20b 2 " + readdirStat + " c 3 - d 4 -",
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
  for (const Case &c : cases) {
    auto reply = layer_.Call(c.request);
    ASSERT_TRUE(reply) << c.request;
    // Joins the result code and the still encoded fields with single spaces, giving the reply line
    // without its id.
    std::string got = reply->rc;
    for (const auto &f : reply->fields)
      got += " " + f;
    EXPECT_EQ(got, c.reply) << c.request;
    // The calls run one at a time and each reply is awaited, so the last log entry belongs to this
    // request.
    EXPECT_EQ(fake::LastCall(), c.call) << c.request;
  }
  ASSERT_TRUE(layer_.Unmount());
  EXPECT_EQ(MainResult(), 0);
  EXPECT_TRUE(layer_.errors().empty());
}

TEST_F(StandinLayerTest, MalformedAndAbsentRequestsCallNothing) {
  StartMounted();
  struct Case {
    const char *request;
    const char *rc;
  } cases[] = {{"removexattr /a user.x", "absent"},
               {"frobnicate /", "bad"},
               {"getattr", "bad"},
               {"getattr /a extra", "bad"},
               {"getattr /%zz", "bad"},
               {"getattr /a%2", "bad"},
               {"read /a x 0 1", "bad"},
               {"read /a 1 0 1 bogus=1", "bad"},
               {"utimens /a 1.0", "bad"},
               {"readlink /a 999999999999", "bad"}};
  for (const Case &c : cases)
    EXPECT_EQ(layer_.Call(c.request)->rc, c.rc) << c.request;
  // init is still the last entry, so none of the requests above reached an operation, not even
  // those whose name and path were valid.
  EXPECT_EQ(fake::LastCall(), "init 0x20e00000 data");
  // This goes out as a command and not as a request, so there is no reply to wait for; the
  // complaint comes back as an event, with its spaces encoded.
  ASSERT_TRUE(layer_.Send("bogus command"));
  auto error = layer_.WaitEvent("! error ");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->line, "! error unknown%20command:%20bogus%20command");
  ASSERT_TRUE(layer_.Unmount());
  EXPECT_EQ(MainResult(), 0);
}

TEST_F(StandinLayerTest, RequestsRunConcurrentlyWithTheirOwnContext) {
  StartMounted();
  ASSERT_TRUE(layer_.Send("ctx 1000 1001 42 0x12"));
  // Waiting for the event makes sure that the new values are in force before the next request
  // starts.
  ASSERT_TRUE(layer_.WaitEvent("! ctx"));
  EXPECT_EQ(layer_.Call("access /c 4")->rc, "0");
  EXPECT_EQ(fake::LastCall(), "access /c 4 ctx=1000,1001,42,0x12 init fuse");
  // Request returns an id without waiting for the reply. Call would wait for the first flush,
  // which cannot succeed until the other two have entered.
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
  // The context of this thread also has the pointer from init and the uid set by ctx, although no
  // request has run on it.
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
  ASSERT_TRUE(layer_.Send("notifyrc -13"));
  ASSERT_TRUE(layer_.WaitEvent("! notifyrc -13"));
  // The configured -13 is only the answer to the caller; the event for this notification is still
  // sent, with "null" for the missing path.
  EXPECT_EQ(notify(&fake::env, f, nullptr, 0x100), -13);
  // A null file system handle is refused with -22 and leads to an error event, not a notification,
  // so the count below stays at two.
  EXPECT_EQ(notify(&fake::env, nullptr, "/x", 0x1), -22);
  ASSERT_TRUE(layer_.WaitEvent("! notify /a%20b 0x5"));
  ASSERT_TRUE(layer_.WaitEvent("! notify null 0x100"));
  auto notes = layer_.notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].path, "/a b");
  EXPECT_EQ(notes[0].mask, 0x5u);
  ASSERT_TRUE(layer_.WaitEvent("! error fsp_fuse_notify"));
  // After the unmount, until the return, notifications still go out.
  ASSERT_TRUE(layer_.Send("unmount"));
  ASSERT_TRUE(layer_.WaitEvent("! destroy"));
  EXPECT_EQ(notify(&fake::env, f, "/late", 0x8), -13);
  ASSERT_TRUE(layer_.WaitEvent("! notify /late 0x8"));
  // Requests are turned away in this state although notifications still pass.
  EXPECT_EQ(layer_.Call("getattr /")->rc, "closed");
  ASSERT_TRUE(layer_.Send("return"));
  EXPECT_EQ(MainResult(), 0);
}

TEST_F(StandinLayerTest, ExitFromAnOperationUnmountsAndReturns) {
  StartMounted();
  // The reply arrives although the operation itself asked for the exit. No unmount or return
  // command is sent in this test, so the events and the result that follow stem from that call
  // alone.
  EXPECT_EQ(layer_.Call("release /exit 1")->rc, "0");
  ASSERT_TRUE(layer_.WaitEvent("! exit"));
  ASSERT_TRUE(layer_.WaitEvent("! destroy"));
  EXPECT_EQ(MainResult(), 0);
  EXPECT_EQ(fake::LastCall(), "destroy init");
  EXPECT_TRUE(layer_.WaitClosed());
}

} // namespace
