/*
 * Keeps the mount's shared state and gives each thread a thread-local fuse_context, fixed by
 * AdoptContext or else refilled by every ThreadContext call.
 */
#include "state.h"

namespace parlin::standin::internal {

State g;

namespace {

// Only its address is used, as an opaque non-null handle.
char fuseToken;

struct OwnContext {
  abi::fuse_context ctx{};
  bool ours = false; // set up by the stand-in for a thread it started
};
thread_local OwnContext tls;

void FillContext(abi::fuse_context &ctx, const Identity &id, void *privateData) {
  ctx.fuse = g.active ? FuseInstance() : nullptr;
  ctx.uid = id.uid;
  ctx.gid = id.gid;
  ctx.pid = id.pid;
  ctx.private_data = privateData;
  ctx.umask = id.umask;
}

} // namespace

abi::fuse *FuseInstance() { return reinterpret_cast<abi::fuse *>(&fuseToken); }

Identity CurrentIdentity() {
  Held held(g.identityLock);
  return g.identity;
}

void AdoptContext(const Identity &id, void *privateData) {
  tls.ours = true;
  FillContext(tls.ctx, id, privateData);
}

abi::fuse_context *ThreadContext() {
  // Refilling overwrites the same struct an earlier call on this thread returned.
  if (!tls.ours)
    FillContext(tls.ctx, CurrentIdentity(), g.active ? g.privateData.load() : nullptr);
  return &tls.ctx;
}

// The old values stay in place until the next ThreadContext call.
void ForgetThreadContext() { tls.ours = false; }

} // namespace parlin::standin::internal
