#include "collector/loop_events.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1};

sigset_t loop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

LoopEvents::~LoopEvents() {
  if (signal_fd_ >= 0) close(signal_fd_);
  if (timer_fd_ >= 0) close(timer_fd_);
}

bool LoopEvents::open() {
  const sigset_t set = loop_signals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    perror("pthread_sigmask");
    return false;
  }
  signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ < 0) {
    perror("signalfd");
    return false;
  }
  return true;
}

void LoopEvents::answer(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // Unblocking delivers a pending one at its default disposition.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool LoopEvents::arm_timer(long sec, long usec, long interval) {
  // The monotonic clock, as the interval timer of setitimer counts: a step
  // of the wall clock moves no dump.
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd_ < 0) {
    perror("timerfd_create");
    return false;
  }
  struct itimerspec it {};
  it.it_value.tv_sec = sec;
  it.it_value.tv_nsec = usec * 1000;
  it.it_interval.tv_sec = interval;
  if (timerfd_settime(timer_fd_, 0, &it, nullptr) != 0) {
    // named for the interval timer, as the documented start-up failure
    // reads ("setitimer: <error>"), though the timer is a timerfd
    perror("setitimer");
    return false;
  }
  return true;
}

void LoopEvents::read_signals() {
  struct signalfd_siginfo si[8];
  for (;;) {
    const ssize_t n = read(signal_fd_, si, sizeof si);
    if (n <= 0) return;
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof si[0]; ++i) {
      switch (si[i].ssi_signo) {
        case SIGALRM:
          pending_.dump = true;
          break;
        case SIGUSR1:
          pending_.counters = true;
          break;
        default:
          pending_.stop = true;
      }
    }
  }
}

void LoopEvents::read_timer() {
  // Expiries missed while the loop was busy make one dump, not several.
  uint64_t expiries = 0;
  if (read(timer_fd_, &expiries, sizeof expiries) == sizeof expiries && expiries > 0)
    pending_.dump = true;
}

int LoopEvents::wait(int fd) {
  struct pollfd p[3]{};
  p[0].fd = fd;
  p[0].events = POLLIN;
  p[1].fd = signal_fd_;
  p[1].events = POLLIN;
  p[2].fd = timer_fd_;
  p[2].events = POLLIN;
  int n;
  do {
    n = poll(p, 3, -1);
  } while (n < 0 && errno == EINTR);  // a stop and continue (SIGSTOP, SIGCONT)
  if (n < 0) return -1;
  if ((p[1].revents & POLLIN) != 0) read_signals();
  if ((p[2].revents & POLLIN) != 0) read_timer();
  return (p[0].revents & (POLLIN | POLLERR)) != 0 ? 1 : 0;
}

int LoopEvents::linger(int64_t ns) {
  struct pollfd p[2]{};
  p[0].fd = signal_fd_;
  p[0].events = POLLIN;
  p[1].fd = timer_fd_;  // none yet: poll passes over it
  p[1].events = POLLIN;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  const int n = ppoll(p, 2, &ts, nullptr);
  if (n < 0) return errno == EINTR ? 0 : -1;  // a stop and continue: the wait is over
  if ((p[0].revents & POLLIN) != 0) read_signals();
  if ((p[1].revents & POLLIN) != 0) read_timer();
  return n > 0 ? 1 : 0;
}

LoopRequests LoopEvents::take() {
  const LoopRequests r = pending_;
  pending_ = LoopRequests{};
  return r;
}
