// The layer's operation table: one adaptor per FUSE operation that translates the layer's
// records and open flags into the host's, calls the file system, and lets no exception through.
#pragma once

#include "base/source_change.h"
#include "fusehost/fuse_file_system.h"
#include "fusehost/notify_gate.h"

#include <atomic>

namespace parlin::abi {
struct fuse_operations;
}

namespace parlin::fusehost {

// What the layer's calls reach through the mount's private data, for the mount's life: the file
// system they serve, the gate the first of them opens, the feed that runs while mounted.
struct Session {
  explicit Session(FuseFileSystem &fs) : fs(fs) {}
  FuseFileSystem &fs;
  NotifyGate gate;
  ChangeFeed *feed = nullptr;
  // Asks the layer for a read-only volume; the file system must refuse changes itself.
  bool readOnly = false;
  // Whether the layer reads the extended stat record, granted at init.
  std::atomic<bool> statEx = false;
  // The file system's Init threw: it has not started, and the mount must fail.
  std::atomic<bool> initFailed = false;
};

// Every operation expects the Session as the mount's private data.
const abi::fuse_operations &operationTable();

// The mount's end, announced by the layer's destroy or not: the gate closes, then the feed has
// ended before this returns.
void endSession(Session &session);

// The layer's open flags (C run-time numbering) in the numbering Open and Create take.
int openFlagsFromLayer(int layerFlags);

} // namespace parlin::fusehost
