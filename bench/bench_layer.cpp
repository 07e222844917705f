#include "bench_layer.h"

#include <thread>

namespace abi = parlin::abi;

namespace {

BenchLayerHooks hooks{};
// One context for every thread: the benchmark calls the table from one thread only, and
// private_data is all the host reads from it.
abi::fuse_context context{};
// Only its address matters: the host hands it back to notify as the mounted instance.
int instanceTag = 0;

constexpr unsigned kCapable =
    abi::kCapReaddirPlus | abi::kCapReadOnly | abi::kCapStatEx | abi::kCapCaseInsensitive;

} // namespace

PARLIN_BENCH_LAYER_API void bench_layer_set_hooks(const BenchLayerHooks *h) { hooks = *h; }

PARLIN_BENCH_LAYER_API int fsp_fuse_main_real(abi::fsp_fuse_env *, int, char **,
                                              const abi::fuse_operations *ops, size_t opsize,
                                              void *data) {
  if (!ops || opsize < sizeof(abi::fuse_operations) || !hooks.serve)
    return 1;
  context.fuse = reinterpret_cast<abi::fuse *>(&instanceTag);
  context.private_data = data;
  abi::fuse_conn_info conn{};
  conn.capable = kCapable;
  if (ops->init)
    context.private_data = ops->init(&conn);
  // As the real layer does, operations come from a thread other than init's: the host holds
  // notifications back until they do.
  std::thread dispatcher([ops] { hooks.serve(*ops, hooks.context); });
  dispatcher.join();
  if (ops->destroy)
    ops->destroy(context.private_data);
  return 0;
}

PARLIN_BENCH_LAYER_API void fsp_fuse_exit(abi::fsp_fuse_env *, abi::fuse *) {}

PARLIN_BENCH_LAYER_API abi::fuse_context *fsp_fuse_get_context(abi::fsp_fuse_env *) {
  return &context;
}

PARLIN_BENCH_LAYER_API int fsp_fuse_opt_parse(abi::fsp_fuse_env *, abi::fuse_args *, void *,
                                              const abi::fuse_opt *, abi::fuse_opt_proc_t) {
  return 0;
}

PARLIN_BENCH_LAYER_API void fsp_fuse_opt_free_args(abi::fsp_fuse_env *, abi::fuse_args *) {}

PARLIN_BENCH_LAYER_API int fsp_fuse_notify(abi::fsp_fuse_env *, abi::fuse *, const char *path,
                                           uint32_t mask) {
  if (hooks.notified)
    hooks.notified(path, mask, hooks.context);
  return 0;
}
