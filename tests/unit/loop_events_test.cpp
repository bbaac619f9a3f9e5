// The receive loop's wait: signals read from a descriptor become requests,
// the dump timer fires through the same wait, and a readable socket ends it.
#include "collector/loop_events.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
