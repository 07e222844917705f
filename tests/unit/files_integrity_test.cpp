// No byte lost or misplaced: concurrent transfers on one handle, and a random mix of
// operations checked against an in-memory copy of the file.
#include "mirror/mirror.h"
#include "mirror/open_flags.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace parlin::mirror {
namespace {

using fusehost::FileHandle;
using fusehost::kNoHandle;
using parlin::testing::TempTree;

// Mixes position and writer so that a chunk in its neighbour's place shows: the same index in the
// next writer's chunk is 4093 * 7 + 31 higher, which is 10 modulo 256.
char patternByte(int64_t pos, int writer) { return static_cast<char>(pos * 7 + writer * 31 + 1); }

TEST(FilesIntegrity, ConcurrentDisjointWritesOnOneHandle) {
  TempTree tree;
  auto fs = NewMirror(tree.root());
  FileHandle fh = kNoHandle;
  ASSERT_EQ(fs->Create("/f", kORdwr, 0644, fh), 0);

  // Odd-sized chunks, interleaved between writers, so that neighbours share pages.
  constexpr int kWriters = 8, kChunks = 48;
  constexpr int64_t kChunk = 4093;
  std::vector<std::thread> writers;
  // One counter per writer, so that the threads need no lock; they are compared after all have
  // been joined.
  std::array<int, kWriters> failures{};
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      std::string buf(kChunk, '\0');
      for (int c = 0; c < kChunks; ++c) {
        // Round c gives every writer one chunk, side by side: writer 2 in round 1 starts at chunk
        // 1 * 8 + 2 = 10, byte 40930.
        int64_t off = (int64_t{c} * kWriters + w) * kChunk;
        for (int64_t i = 0; i < kChunk; ++i)
          buf[i] = patternByte(off + i, w);
        if (fs->Write("/f", buf, off, fh) != kChunk)
          ++failures[w];
      }
    });
  for (std::thread &t : writers)
    t.join();
  EXPECT_EQ(failures, (std::array<int, kWriters>{}));

  const int64_t total = kChunk * kChunks * kWriters;
  // Ten bytes more than were written, so that a file that grew too long fails the count below.
  std::string all(total + 10, '\0');
  ASSERT_EQ(fs->Read("/f", all, 0, fh), total);
  for (int64_t pos = 0; pos < total; ++pos) {
    // Inverts the writers' offset formula: byte 40930 lies in chunk 10, and 10 % 8 gives writer 2.
    int writer = static_cast<int>((pos / kChunk) % kWriters);
    ASSERT_EQ(all[pos], patternByte(pos, writer)) << "byte " << pos;
  }
  EXPECT_EQ(fs->Release("/f", fh), 0);
}

// Random reads, writes, truncations and reopenings on one file through a few handles, each
// checked against a model of the content; the first mismatch fails with the whole log.
class Exerciser {
public:
  // The seed decides every choice of the run and heads the log, so that a failure can be repeated.
  explicit Exerciser(uint32_t seed) : rng_(seed) {
    log_ << "seed " << seed << "\n";
    fs_ = NewMirror(tree_.root());
  }
  // Runs before the members are destroyed, so fs_ and the tree still exist while the handles are
  // released.
  ~Exerciser() {
    for (Slot &s : slots_)
      if (s.fh != kNoHandle)
        fs_->Release("/f", s.fh);
  }

  // Returns the failure text, empty when every step matched the model.
  std::string run(int steps) {
    if (!expect(fs_->Mknod("/f", 0x8000 | 0644, 0), 0, "mknod"))
      return log_.str();
    // Every slot needs an open handle before the first step, since stepOnce uses whichever it
    // picks.
    for (Slot &s : slots_)
      if (!reopen(s))
        return log_.str();
    for (step_ = 0; step_ < steps; ++step_) {
      if (!stepOnce() || (step_ % 64 == 0 && !checkWhole()))
        return log_.str();
    }
    // The periodic check falls on steps 0, 64, 128 and so on; this one covers the steps after the
    // last of them.
    return checkWhole() ? std::string() : log_.str();
  }

private:
  struct Slot {
    FileHandle fh = kNoHandle;
    int flags = 0;
    // Access mode 3 is neither of these, nor a writing mode: such a handle opens but transfers
    // nothing.
    bool canRead() const {
      int mode = flags & kOAccessMode;
      return mode == kORdonly || mode == kORdwr;
    }
    bool appends() const { return (flags & kOAppend) != 0; }
    bool canWrite() const {
      int mode = flags & kOAccessMode;
      return mode == kOWronly || mode == kORdwr;
    }
    // Setting the end needs write-data access, which an append handle lacks.
    bool canResize() const { return canWrite() && !appends(); }
  };

  // Both ends are included, so an index needs the size less one as its bound.
  int64_t pick(int64_t bound) { return std::uniform_int_distribution<int64_t>(0, bound)(rng_); }

  // Of 100 draws, 38 write, 38 read, 8 truncate through the handle where it may, 4 truncate by
  // path, 9 reopen and 3 overwrite.
  bool stepOnce() {
    Slot &s = slots_[pick(slots_.size() - 1)];
    int64_t r = pick(99);
    if (r < 38)
      return write(s);
    if (r < 76)
      return read(s);
    if (r < 84)
      return s.canResize() ? resize(s.fh) : resize(kNoHandle);
    if (r < 88)
      return resize(kNoHandle);
    if (r < 97)
      return reopen(s);
    return overwrite(s);
  }

  bool write(const Slot &s) {
    int64_t off = pick(model_.size() + 512);
    size_t len = pick(3000);
    buf_.resize(len);
    for (char &c : buf_)
      c = static_cast<char>(pick(255));
    int rc = fs_->Write("/f", buf_, off, s.fh);
    log_ << step_ << ": write fh " << s.fh << " flags 0x" << std::hex << s.flags << std::dec
         << " at " << off << " len " << len << " -> " << rc << "\n";
    if (!s.canWrite())
      return expect(rc, -13, "write without access");
    // An append handle ignores the offset it was given, so the model writes at its own end.
    if (s.appends())
      off = model_.size();
    if (off + len > model_.size())
      model_.resize(off + len, '\0');
    model_.replace(off, len, buf_);
    return expect(rc, static_cast<int>(len), "write count");
  }

  bool read(const Slot &s) {
    int64_t off = pick(model_.size() + 512);
    size_t len = pick(3000);
    // The filler makes bytes stand out that Read counts but never stored.
    buf_.assign(len, '\xEE');
    int rc = fs_->Read("/f", buf_, off, s.fh);
    log_ << step_ << ": read fh " << s.fh << " flags 0x" << std::hex << s.flags << std::dec
         << " at " << off << " len " << len << " -> " << rc << "\n";
    if (!s.canRead())
      return expect(rc, -13, "read without access");
    // substr throws for a start beyond the end, hence the test; near the end it shortens the
    // result as a read does. With 100 bytes, offset 90 and length 50 give 10.
    std::string want = off < static_cast<int64_t>(model_.size()) ? model_.substr(off, len) : "";
    if (!expect(rc, static_cast<int>(want.size()), "read count"))
      return false;
    // Reached only when the count matched, so rc cannot be a negative code here.
    return expectBytes(buf_.substr(0, rc), want, off);
  }

  bool resize(FileHandle fh) {
    // Both growing and shrinking must come up: a model of 100 bytes gets a size from 0 to 1200,
    // and new bytes are zero.
    int64_t size = pick(model_.size() * 2 + 1000);
    int rc = fs_->Truncate("/f", size, fh);
    log_ << step_ << ": truncate " << (fh == kNoHandle ? "by path" : "fh ") << fh << " to " << size
         << " -> " << rc << "\n";
    model_.resize(size, '\0');
    return expect(rc, 0, "truncate");
  }

  bool reopen(Slot &s) {
    static constexpr int kFlags[] = {
        kORdonly,
        kOWronly,
        kORdwr,
        kORdwr | kOAppend,
        kOWronly | kOAppend,
        kOWronly | kOTrunc,
        kORdwr | kOTrunc,
        kORdwr | kOCreat,
        3,
    };
    // The first call for a slot has nothing to release; later ones must do it before Open replaces
    // the handle.
    if (s.fh != kNoHandle && !expect(fs_->Release("/f", s.fh), 0, "release"))
      return false;
    s.flags = kFlags[pick(std::size(kFlags) - 1)];
    int rc = fs_->Open("/f", s.flags, s.fh);
    log_ << step_ << ": open flags 0x" << std::hex << s.flags << std::dec << " -> " << rc << " fh "
         << s.fh << "\n";
    // The table pairs kOTrunc only with writing modes, so the model may be cleared whatever the
    // platform.
    if (s.flags & kOTrunc)
      model_.clear();
    return expect(rc, 0, "open");
  }

  // As the layer overwrites an existing file: an open, then ftruncate(0) through it.
  bool overwrite(Slot &s) {
    if (!expect(fs_->Release("/f", s.fh), 0, "release"))
      return false;
    // The slot's flags must follow its new handle, since they decide what later steps expect.
    s.flags = kORdwr;
    int rc = fs_->Open("/f", s.flags, s.fh);
    if (rc == 0)
      rc = fs_->Truncate("/f", 0, s.fh);
    log_ << step_ << ": overwrite -> " << rc << " fh " << s.fh << "\n";
    model_.clear();
    return expect(rc, 0, "overwrite");
  }

  // Reads through the tree and not through the mirror, so that matching faults in Read and Write
  // cannot hide each other.
  bool checkWhole() {
    std::string got = tree_.read("f");
    log_ << step_ << ": whole file, " << got.size() << " bytes\n";
    return expectBytes(got, model_, 0);
  }

  bool expect(int got, int want, const char *what) {
    if (got == want)
      return true;
    log_ << "MISMATCH " << what << ": got " << got << ", want " << want << "\n";
    return false;
  }

  bool expectBytes(const std::string &got, const std::string &want, int64_t base) {
    if (got == want)
      return true;
    // The four-iterator form stops at the shorter string, so a missing tail is reported at the
    // offset where it begins.
    auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    log_ << "MISMATCH bytes: sizes " << got.size() << " and " << want.size()
         << ", first difference at file offset " << base + (diff.first - got.begin()) << "\n";
    return false;
  }

  // Declared before fs_ and therefore destroyed after it: the directory outlives the mirror over
  // it.
  TempTree tree_;
  std::unique_ptr<Mirror> fs_;
  std::mt19937_64 rng_;
  std::array<Slot, 3> slots_;
  std::string model_;
  std::string buf_;
  std::ostringstream log_;
  int step_ = -1;
};

TEST(FilesIntegrity, RandomOperationsMatchTheModel) {
  for (uint32_t seed : {1u, 2u}) {
    Exerciser ex(seed);
    std::string failure = ex.run(2500);
    ASSERT_EQ(failure, "") << "operation log:\n" << failure;
  }
}

} // namespace
} // namespace parlin::mirror
