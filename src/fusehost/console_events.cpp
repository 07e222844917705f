#include "fusehost/console_events.h"

#include "fusehost/import_patch.h"
#include "fusehost/notify_gate.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace parlin::fusehost {
namespace {

using SetHandlerFn = BOOL(WINAPI *)(PHANDLER_ROUTINE, BOOL);

std::mutex mountMutex;
NotifyGate *mountGate = nullptr;
std::function<bool()> exitMount;

// What the layer's import of SetConsoleCtrlHandler held, once redirected (null where it could
// not be), and the one handler of its own the layer has installed.
SetHandlerFn systemSetHandler = nullptr;
std::mutex layerHandlerMutex;
std::atomic<PHANDLER_ROUTINE> layerHandler = nullptr;

// Stands in the layer's place in the handler list: the mount's gate closes, then the layer
// handles the event as it would have.
BOOL WINAPI beforeLayer(DWORD event) {
  if (endsMount(event)) {
    std::lock_guard lock(mountMutex);
    if (mountGate)
      mountGate->close();
  }
  PHANDLER_ROUTINE layer = layerHandler.load();
  return layer ? layer(event) : FALSE;
}

BOOL WINAPI layerSetsHandler(PHANDLER_ROUTINE routine, BOOL add) {
  std::lock_guard lock(layerHandlerMutex);
  if (routine && add && !layerHandler.load()) {
    layerHandler = routine;
    if (systemSetHandler(beforeLayer, TRUE))
      return TRUE;
    layerHandler = nullptr;
    return FALSE;
  }
  if (routine && !add && routine == layerHandler.load()) {
    if (!systemSetHandler(beforeLayer, FALSE))
      return FALSE;
    layerHandler = nullptr;
    return TRUE;
  }
  return systemSetHandler(routine, add);
}

// Reached only when no handler of the layer's took the event, above all while the layer has
// none yet: the mount would otherwise end with the process, its volume never removed.
BOOL WINAPI hostHandler(DWORD event) {
  if (!endsMount(event))
    return FALSE;
  std::lock_guard lock(mountMutex);
  return mountGate && exitMount();
}

} // namespace

void orderConsoleHandlers(HMODULE layer) {
  // A second redirection would take the first one's handler for the system's.
  static std::once_flag once;
  std::call_once(once, [layer] {
    systemSetHandler = reinterpret_cast<SetHandlerFn>(
        patchImport(layer, "SetConsoleCtrlHandler", reinterpret_cast<void *>(&layerSetsHandler)));
  });
}

void setConsoleMount(NotifyGate *gate, std::function<bool()> exit) {
  std::lock_guard lock(mountMutex);
  if (gate == mountGate)
    return;
  if (!mountGate)
    ::SetConsoleCtrlHandler(hostHandler, TRUE);
  else if (!gate)
    ::SetConsoleCtrlHandler(hostHandler, FALSE);
  mountGate = gate;
  exitMount = gate ? std::move(exit) : nullptr;
}

void raiseConsoleHandler() {
  std::lock_guard lock(mountMutex);
  if (systemSetHandler || !mountGate)
    return;
  ::SetConsoleCtrlHandler(hostHandler, FALSE);
  ::SetConsoleCtrlHandler(hostHandler, TRUE);
}

} // namespace parlin::fusehost
