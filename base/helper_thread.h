// Helper threads (the dump writer, the memory preparer) name themselves and
// step back behind the receive thread.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace qx {

// How much nicer than the rest of the process a helper thread runs. Where
// a helper has to share a core with the receive thread, the scheduler then
// gives the core to receiving whenever datagrams wait, and the helper takes
// the time that is left; with a core of its own it runs at full speed.
constexpr int kHelperNice = 5;

// Names the calling thread (as `top -H` shows it, at most 15 characters)
// and lowers its priority by kHelperNice. Failing to do either is harmless.
void become_helper_thread(const char* name);

// Starts a helper thread with every signal blocked: the process's signals
// belong to the receive loop, which reads them from a descriptor.
template <class F>
std::thread start_helper_thread(F&& f) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread t(std::forward<F>(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace qx
