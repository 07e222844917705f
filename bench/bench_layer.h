// The benchmark's own stand-in for WinFsp's FUSE layer, built as winfsp-x64.dll beside
// parlin_bench.exe. It mounts nothing: fsp_fuse_main_real calls init, hands the operations
// table to the benchmark, and calls destroy, so the table is driven in process, as the real
// layer's threads would drive it, without any transport in between.
#pragma once

#include "fusehost/fuse_abi.h"

#include <cstdint>

#if defined(PARLIN_BENCH_LAYER)
#define PARLIN_BENCH_LAYER_API extern "C" __declspec(dllexport)
#else
#define PARLIN_BENCH_LAYER_API extern "C" __declspec(dllimport)
#endif

struct BenchLayerHooks {
  // Runs inside fsp_fuse_main_real, between init and destroy, on the mounting thread.
  void (*serve)(const parlin::abi::fuse_operations &ops, void *context);
  // Every fsp_fuse_notify call, on the calling thread; must not allocate.
  void (*notified)(const char *path, uint32_t mask, void *context);
  void *context;
};

// Set before mounting; the layer keeps a copy.
PARLIN_BENCH_LAYER_API void bench_layer_set_hooks(const BenchLayerHooks *hooks);
