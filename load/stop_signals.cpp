/*
 * Turns SIGTERM, SIGINT and SIGHUP into reads from a signalfd. wait and wait_for poll it with a
 * timeout; stopped then drains it and says whether a stop came.
 */
#include "load/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <initializer_list>

namespace load {

StopSignals::StopSignals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&s, sig);
  sigprocmask(SIG_BLOCK, &s, nullptr);
  fd_ = signalfd(-1, &s, SFD_NONBLOCK | SFD_CLOEXEC);
}

StopSignals::~StopSignals() {
  if (fd_ >= 0) close(fd_);
}

bool StopSignals::stopped() {
  // Every queued signal is read until the nonblocking descriptor is empty. SIGHUP is consumed with
  // no effect, and stop_ never clears once set.
  struct signalfd_siginfo si;
  while (read(fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
    if (si.ssi_signo != SIGHUP) stop_ = true;
  return stop_;
}

bool StopSignals::wait(int ms) {
  struct pollfd p = {fd_, POLLIN, 0};
  poll(&p, 1, ms);
  return !stopped();
}

int StopSignals::wait_for(int other_fd, int ms) {
  struct pollfd p[2] = {{fd_, POLLIN, 0}, {other_fd, POLLIN, 0}};
  poll(p, other_fd >= 0 ? 2 : 1, ms);
  if (stopped()) return -1;
  return other_fd >= 0 && (p[1].revents & POLLIN) != 0 ? 1 : 0;
}

}  // namespace load
