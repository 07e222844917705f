// Timing in alternating blocks: every operation is measured three ways in one run (the
// direct Windows call, the Mirror object, the host's operations table), block by block, so
// that drift of the machine hits all three alike.
#pragma once

#include "alloc_count.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace parlin::bench {

struct Settings {
  bool smoke = false;
  int rounds = 41; // blocks per variant; odd, so the median is a measured block
  int64_t blockNs = 5'000'000;
  size_t smallList = 1000;
  size_t largeList = 10000;
  size_t dataBytes = size_t{16} << 20;
  int watchChanges = 60;
};

Settings FullSettings();
Settings SmokeSettings();

int64_t NowNs();

// Failures are recorded, not thrown: the run goes on and ends with a non-zero status.
void BeginOperation(const char *name);
void Fail(const char *what);
bool Failed();
// 1 for a call that did what it should, else 0 after recording the failure.
uint64_t Unit(bool ok);

struct Figures {
  double ns = -1; // median per unit; negative when not measured
  double allocations = -1;
  uint64_t allocationsSeen = 0; // over every block
  double spread = -1;           // interquartile range of the blocks over their median
};

struct Row {
  std::string operation;
  Figures direct, object, table;
  double target = 0; // highest acceptable table/direct ratio; 0 for none
  const char *unit = "op";
  bool sequence = false;       // the calls the layer makes for one Windows request
  bool allocationFree = false; // neither way through the mirror may allocate
};

// Records a failure for every allocation-free row through which the mirror allocated.
void CheckAllocationFree(const std::vector<Row> &rows);

struct Block {
  int64_t ns = 0;
  uint64_t allocations = 0;
  uint64_t units = 0;
};

// `fn` does the operation once and answers how many units it covered: 1, or the entries of a
// listing; 0 for a failure.
template <typename F> Block RunBlock(F &fn, int64_t calls) {
  Block b;
  uint64_t a0 = Allocations();
  int64_t t0 = NowNs();
  for (int64_t i = 0; i < calls; ++i)
    b.units += fn();
  b.ns = NowNs() - t0;
  b.allocations = Allocations() - a0;
  return b;
}

Figures Median(const std::vector<Block> &blocks);
int64_t CallsPerBlock(const Settings &s, const Block &warmup);

template <typename D, typename O, typename T>
Row Measure(const Settings &s, const char *operation, double target, D direct, O object, T table) {
  BeginOperation(operation);
  RunBlock(object, 1);
  RunBlock(table, 1);
  int64_t calls = CallsPerBlock(s, RunBlock(direct, 1));
  std::vector<Block> d, o, t;
  for (int r = 0; r < s.rounds; ++r) {
    // The variant that goes first rotates, so none always follows the same one.
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
      case 0:
        d.push_back(RunBlock(direct, calls));
        break;
      case 1:
        o.push_back(RunBlock(object, calls));
        break;
      default:
        t.push_back(RunBlock(table, calls));
        break;
      }
    }
  }
  return {operation, Median(d), Median(o), Median(t), target};
}

} // namespace parlin::bench
