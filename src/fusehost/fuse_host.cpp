/*
 * Runs one mount from start to end: Mount prepares the layer and its arguments, then blocks in the
 * layer's main loop while Notify and Exit may arrive from elsewhere. They meet in the session's
 * gate, which lends the layer's instance to a notification only while it is open.
 */
#include "fusehost/fuse_host.h"

#include "fusehost/console_events.h"
#include "fusehost/fuse_abi.h"
#include "fusehost/layer_library.h"
#include "fusehost/notify_mask.h"

#include <vector>

namespace parlin::fusehost {

bool FuseHost::Mount(std::string_view program, std::string_view mountPoint,
                     std::span<const std::string> options) {
  if (loadLayer())
    return false;
  orderConsoleHandlers(layer().module);
  std::vector<std::string> args;
  args.reserve(options.size() + 3);
  args.emplace_back(program);
  args.emplace_back(mountPoint);
  args.emplace_back("-f");
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  // Pointers are taken only once `args` is complete, because growing it could move the strings and
  // their characters.
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  setConsoleMount(&session_.gate, [this] { return Exit(); });
  const abi::fuse_operations &ops = operationTable();
  int rc = layer().mainReal(layerEnv(), static_cast<int>(args.size()), argv.data(), &ops,
                            sizeof ops, &session_);
  setConsoleMount(nullptr, nullptr);
  // A mount that failed after init has no destroy to end its feed.
  endSession(session_);
  return rc == 0 && !session_.initFailed;
}

FuseHost::~FuseHost() { setConsoleMount(nullptr, nullptr); }

bool FuseHost::Notify(const SourceChange &change) {
  if (change.path.empty() || !layer().notify)
    return false;
  return session_.gate.whileOpen([&](abi::fuse *instance) {
    return layer().notify(layerEnv(), instance, change.path.c_str(),
                          notifyMask(change.action, change.kind)) == 0;
  });
}

bool FuseHost::Exit() {
  session_.gate.close();
  abi::fuse *instance = session_.gate.instance();
  // The instance is tested first, so a call made before one exists does not use up the single exit
  // request.
  if (!instance || exitAsked_.exchange(true))
    return false;
  layer().exit(layerEnv(), instance);
  return true;
}

} // namespace parlin::fusehost
