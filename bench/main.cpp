// parlin_bench [--smoke]: the mirror's cost over the same Windows calls made directly, per
// operation, printed as a Markdown table. --smoke runs everything once, briefly, on small trees.
#include "app/mirror_mount.h"
#include "base/path.h"
#include "bench_layer.h"
#include "cases.h"
#include "fusehost/layer_library.h"
#include "measure.h"
#include "report.h"
#include "watch_latency.h"
#include "work_tree.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace parlin;

// What the C-style hooks get back through their void pointer. It borrows locals of main, so those
// must outlive the mount; only the rows belong to it.
struct Run {
  const bench::Settings &settings;
  const bench::WorkTree &tree;
  mirror::Mirror &mirror;
  bench::WatchProbe &probe;
  std::vector<bench::Row> rows;
};

void serve(const abi::fuse_operations &ops, void *context) {
  // The thread that measures, whichever thread the layer serves the table from.
  bench::CountThisThreadOnly();
  auto &run = *static_cast<Run *>(context);
  run.rows = bench::MeasureOperations({run.settings, run.tree, run.mirror, ops});
  // Last, and needing the hooks: each change waits until notified() has passed the layer's report
  // to the probe.
  run.rows.push_back(run.probe.measure(run.settings));
}

void notified(const char *path, uint32_t mask, void *context) {
  static_cast<Run *>(context)->probe.layerNotified(path, mask);
}

bool parseArguments(int argc, char **argv, bench::Settings &s) {
  // A repeated --smoke is harmless, as each one sets the same settings again; an argument of
  // another spelling ends in the usage text.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--smoke")
      return false;
    s = bench::SmokeSettings();
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  bench::Settings settings = bench::FullSettings();
  if (!parseArguments(argc, argv, settings)) {
    std::fprintf(stderr, "usage: parlin_bench [--smoke]\n");
    return 2;
  }
  bench::CountThisThreadOnly();
  // Declared before the mount and the probe, so it is destroyed after both and its files go last.
  bench::WorkTree tree(settings);
  if (!tree.ok()) {
    std::fprintf(stderr, "parlin_bench: cannot make the work tree %s\n", tree.root().c_str());
    return 1;
  }
  MirrorMount mount(base::cleanPath(tree.root()));
  // True means failure here, the reverse of Mount below.
  if (fusehost::loadLayer()) {
    std::fprintf(stderr, "parlin_bench: cannot load the benchmark's layer\n");
    return 1;
  }
  bench::WatchProbe probe(tree);
  // Complete before the hooks are set, since they carry its address.
  Run run{settings, tree, mount.mirror(), probe, {}};
  BenchLayerHooks hooks{serve, notified, &run};
  bench_layer_set_hooks(&hooks);
  if (!mount.host().Mount("parlin_bench", "X:", {})) {
    std::fprintf(stderr, "parlin_bench: the layer did not run the benchmark\n");
    return 1;
  }
  bench::PrintTable(stdout, settings, run.rows);
  // A failed operation still leaves a printed table, but the status is 1; 2 is kept for bad
  // arguments.
  return bench::Failed() ? 1 : 0;
}
