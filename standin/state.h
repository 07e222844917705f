// The state of the one mount the stand-in serves, and the fuse_context each thread sees: the
// floor every other file of the stand-in stands on. The protocol is described in
// protocol/PROTOCOL.md.
#pragma once

#include "layer_abi.h"
#include "locks.h"

#include <atomic>
#include <cstdint>

namespace parlin::standin::internal {

namespace abi = parlin::standin::abi;

struct Identity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
  uint32_t umask = 0;
};

struct State {
  SlimLock sendLock;
  HANDLE out = nullptr; // guarded by sendLock
  HANDLE in = nullptr;  // read by one thread at a time
  abi::fuse_operations ops{};
  std::atomic<bool> active{false};
  std::atomic<void *> privateData{nullptr};
  std::atomic<bool> statEx{false};
  // The layer's volume object: it exists only between a successful start-up and the
  // teardown, and fsp_fuse_notify is valid only then.
  SlimLock volumeLock;
  enum class Volume { kNone, kLive, kDeleted } volume = Volume::kNone; // guarded by volumeLock
  std::atomic<bool> caseInsensitive{false};
  std::atomic<bool> deleteAccess{false};
  std::atomic<bool> exitRequested{false};
  std::atomic<int> notifyRc{0};
  SlimLock identityLock;
  Identity identity;
};
extern State g;

// The one fuse instance the layer hands out.
abi::fuse *FuseInstance();
// The identity the controller set.
Identity CurrentIdentity();
// The fuse_context of a thread the stand-in started, for the requests it serves.
void AdoptContext(const Identity &id, void *privateData);
// This thread's fuse_context: its own where the stand-in started it, else one made now from
// the controller's identity.
abi::fuse_context *ThreadContext();
// The calling thread (the program's) serves no longer: its context is made afresh next time.
void ForgetThreadContext();

} // namespace parlin::standin::internal
