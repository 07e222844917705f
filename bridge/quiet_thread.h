// Threads of the bridge that never take the signals meant to stop it: those must reach the
// main thread, whose wait in libfuse's loop they interrupt.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace parlin::bridge {

template <typename F> std::thread StartQuietThread(F &&fn) {
  sigset_t stop, old;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  std::thread t(std::forward<F>(fn));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

} // namespace parlin::bridge
