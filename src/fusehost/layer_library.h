// Finds WinFsp's FUSE layer (winfsp-x64.dll), loads it once per process and resolves the
// exports parlin calls. The layer stays loaded until the process ends.
#pragma once

#include "fusehost/fuse_abi.h"

#include <windows.h>

#include <optional>
#include <string>

namespace parlin::fusehost {

struct LoadError {
  // Empty when the DLL itself cannot be found; else the export it lacks, as the DLL spells it.
  std::string missingProcedure;
};

struct LayerLibrary {
  HMODULE module = nullptr;
  abi::fsp_fuse_main_real_t mainReal = nullptr;
  abi::fsp_fuse_exit_t exit = nullptr;
  abi::fsp_fuse_get_context_t getContext = nullptr;
  abi::fsp_fuse_opt_parse_t optParse = nullptr;
  abi::fsp_fuse_opt_free_args_t optFreeArgs = nullptr;
  // Null where the layer is too old to have it.
  abi::fsp_fuse_notify_t notify = nullptr;
};

// Loads the layer once per process; later calls answer the first one's outcome.
std::optional<LoadError> loadLayer();

// The loaded layer's exports, every one null until loadLayer has succeeded.
const LayerLibrary &layer();

// What every call into the layer passes: the C run-time's allocator, no signals.
abi::fsp_fuse_env *layerEnv();

} // namespace parlin::fusehost
