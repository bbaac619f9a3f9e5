// The receive loop's wait: signals read from a descriptor become requests,
// the dump timer fires through the same wait, and a readable socket ends it.
// The linger between batches ends at once for a signal or the timer.
#include "collector/loop_events.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Sockets that never become readable, and one that does when written to.
class LoopEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv_), 0);
    pthread_sigmask(SIG_SETMASK, nullptr, &saved_);
  }
  void TearDown() override {
    close(sv_[0]);
    close(sv_[1]);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  int sv_[2] = {-1, -1};
  sigset_t saved_;
};

TEST_F(LoopEventsTest, EachSignalBecomesItsRequestAndRequestsAreTakenOnce) {
  struct Case {
    int sig;
    bool stop, dump, counters;
  };
  const Case cases[] = {
      {SIGINT, true, false, false},  {SIGTERM, true, false, false}, {SIGHUP, true, false, false},
      {SIGQUIT, true, false, false}, {SIGALRM, false, true, false}, {SIGUSR1, false, false, true},
  };
  LoopEvents ev;
  ASSERT_TRUE(ev.open());
  for (const Case& c : cases) {
    // blocked, so the signal waits for the descriptor instead of ending the test
    ASSERT_EQ(raise(c.sig), 0);
    EXPECT_EQ(ev.wait(sv_[0]), 0) << c.sig;
    const LoopRequests r = ev.take();
    EXPECT_EQ(r.stop, c.stop) << c.sig;
    EXPECT_EQ(r.dump, c.dump) << c.sig;
    EXPECT_EQ(r.counters, c.counters) << c.sig;
    const LoopRequests again = ev.take();
    EXPECT_FALSE(again.stop || again.dump || again.counters) << c.sig;
  }
}

TEST_F(LoopEventsTest, TimerExpiriesAskForOneDumpAndTheSocketEndsTheWait) {
  LoopEvents ev;
  ASSERT_TRUE(ev.open());
  ASSERT_TRUE(ev.arm_timer(0, 1000, 1));
  // the first expiry after a millisecond; the wait is bounded by the
  // timer itself
  EXPECT_EQ(ev.wait(sv_[0]), 0);
  LoopRequests r = ev.take();
  EXPECT_TRUE(r.dump);
  EXPECT_FALSE(r.stop || r.counters);

  ASSERT_EQ(write(sv_[1], "x", 1), 1);
  EXPECT_EQ(ev.wait(sv_[0]), 1);
  r = ev.take();
  EXPECT_FALSE(r.stop || r.counters);
}

TEST_F(LoopEventsTest, OpenBlocksTheLoopSignalsOnly) {
  LoopEvents ev;
  ASSERT_TRUE(ev.open());
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1})
    EXPECT_TRUE(sigismember(&now, s)) << s;
  for (int s : {SIGPIPE, SIGUSR2, SIGCHLD, SIGSEGV})
    EXPECT_EQ(sigismember(&now, s), sigismember(&saved_, s)) << s;
}

// True while thread `tid` of this process sleeps in the kernel.
bool sleeping(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  char buf[512] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  const char* close_paren = n > 0 ? strrchr(buf, ')') : nullptr;
  return close_paren != nullptr && close_paren[1] == ' ' && close_paren[2] == 'S';
}

// Bounds of a minute: the wait must end by the event, long before.
constexpr int64_t kMinute = 60LL * 1000000000LL;

TEST_F(LoopEventsTest, ASignalOrTheTimerEndsALingerAtOnceElseItRunsOut) {
  LoopEvents ev;
  ASSERT_TRUE(ev.open());
  // nothing comes: the time runs out, with no request
  EXPECT_EQ(ev.linger(1000000), 0);
  LoopRequests r = ev.take();
  EXPECT_FALSE(r.stop || r.dump || r.counters);

  // a stop sent while the loop lingers
  const pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
  std::thread sender([me] {
    for (int i = 0; i < 100000 && !sleeping(me); ++i) sched_yield();
    kill(getpid(), SIGTERM);
  });
  EXPECT_EQ(ev.linger(kMinute), 1);
  sender.join();
  r = ev.take();
  EXPECT_TRUE(r.stop);

  // a request for the counters already waiting
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ(ev.linger(kMinute), 1);
  EXPECT_TRUE(ev.take().counters);

  // the dump timer expires during the linger
  ASSERT_TRUE(ev.arm_timer(0, 1000, 1));
  EXPECT_EQ(ev.linger(kMinute), 1);
  r = ev.take();
  EXPECT_TRUE(r.dump);
  EXPECT_FALSE(r.stop || r.counters);
}

// A stop request that came before the loop answers stop requests ends the
// process at the signal's default, as it did before start-up got that far.
TEST(LoopEventsDeathTest, AnEarlierSignalActsAtItsDefaultWhenTheLoopTakesItOver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LoopEvents ev;
        if (!ev.open()) _exit(3);
        raise(SIGTERM);
        ev.answer({SIGUSR1});  // another signal: nothing happens
        ev.answer({SIGTERM});
        _exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        LoopEvents ev;
        if (!ev.open()) _exit(3);
        ev.answer({SIGINT, SIGTERM});
        raise(SIGTERM);  // after: the loop's to read
        _exit(ev.wait(-1) == 0 && ev.take().stop ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
