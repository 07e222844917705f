// Console control events that end a mount (Ctrl-C, Ctrl-Break, closing the console) reach the
// host before they reach the layer, whatever order the handlers were installed in. The layer
// installs its own handler when its service loop gets to it, which can be after the first
// operations, and that handler ends the chain: a handler installed earlier would never run.
#pragma once

#include <windows.h>

#include <functional>

namespace parlin::fusehost {

class NotifyGate;

// Before the layer can install a handler (later calls do nothing): every handler the layer
// installs from then on runs only after the mount's gate has closed. Where the layer's import
// cannot be redirected, a handler the layer installs late goes unseen but for
// raiseConsoleHandler.
void orderConsoleHandlers(HMODULE layer);

// The mount a console event ends, for as long as it is set; a null gate for none. The gate
// closes before the layer hears of the event; while the layer has no handler of its own,
// `exit` ends the mount (false when there was nothing left to end).
void setConsoleMount(NotifyGate *gate, std::function<bool()> exit);

// Where the layer's import could not be redirected, moves the mount's own handler above every
// other: the best that can be done. Otherwise nothing.
void raiseConsoleHandler();

// Whether `event` ends a mount.
constexpr bool endsMount(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
         event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

} // namespace parlin::fusehost
