// The receive loop's one wait, after Redis's ae.c: file events (the socket,
// a signalfd for the process's signals) and a timer event (a timerfd for the
// dump interval) in one poll. No signal handler runs and no flag is shared
// with one: the signals stay blocked and are read as data.
#pragma once

#include <signal.h>

#include <cstdint>
#include <initializer_list>

// What the signals and the timer asked of the loop since the last take().
struct LoopRequests {
  bool stop = false;      // SIGINT, SIGTERM, SIGHUP, SIGQUIT
  bool dump = false;      // the interval timer, or SIGALRM
  bool counters = false;  // SIGUSR1
};

class LoopEvents {
 public:
  LoopEvents() = default;
  ~LoopEvents();
  LoopEvents(const LoopEvents&) = delete;
  LoopEvents& operator=(const LoopEvents&) = delete;

  // Blocks the loop's signals in the calling thread and opens the signalfd
  // that reports them. Runs before any thread starts, so that every thread
  // inherits the block and only the descriptor sees them. False after the
  // message.
  bool open();
  // The loop answers these signals from now on. One of them that came
  // earlier acts at its default (ends the process), as it did before the
  // collector was ready to answer it.
  void answer(std::initializer_list<int> signals);
  // The first expiry after (sec, usec), then every interval seconds. False
  // after the message.
  bool arm_timer(long sec, long usec, long interval);

  // Waits until fd is readable or a signal or the timer came. Returns 1
  // when fd is readable, 0 when not, -1 on a failure (errno tells).
  int wait(int fd);
  // Waits up to ns nanoseconds for a signal or the timer alone, leaving
  // the socket's datagrams to gather; either ends the wait at once. Returns
  // 1 when one came, 0 when the time ran out, -1 on a failure (errno tells).
  int linger(int64_t ns);
  // The requests gathered by wait() and linger(), cleared.
  LoopRequests take();

 private:
  void read_signals();
  void read_timer();

  int signal_fd_ = -1;
  int timer_fd_ = -1;
  LoopRequests pending_;
};
