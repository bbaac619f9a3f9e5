// The hook runner: the command's words, the event in the environment and
// never in a command line, failures reported once per interval, runs
// beyond the bound dropped, runs past their time limit killed with their
// process group.
#include "collector/hook_runner.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct SplitCase {
  const char* text;
  std::vector<std::string> words;
};

TEST(SplitCommand, WordsQuotesAndEscapesWithoutExpansion) {
  const SplitCase cases[] = {
      {"/usr/bin/logger -t quorix", {"/usr/bin/logger", "-t", "quorix"}},
      {"  a\tb  ", {"a", "b"}},
      {"sh -c 'echo $HOME; x'", {"sh", "-c", "echo $HOME; x"}},
      {"a \"b \\\"c\\\" \\\\ $d\"", {"a", "b \"c\" \\ $d"}},
      {"a\\ b c", {"a b", "c"}},
      {"x''y \"\"", {"xy", ""}},
      {"*.sh ~ `id`", {"*.sh", "~", "`id`"}},
  };
  for (const SplitCase& c : cases) {
    std::vector<std::string> words;
    std::string err;
    EXPECT_TRUE(split_command(c.text, &words, &err)) << c.text;
    EXPECT_EQ(words, c.words) << c.text;
  }
  for (const char* bad : {"", "   ", "a 'b", "a \"b"}) {
    std::vector<std::string> words;
    std::string err;
    EXPECT_FALSE(split_command(bad, &words, &err)) << bad;
    EXPECT_FALSE(err.empty());
  }
}

TEST(CommandRunnable, PathsAndNamesInPath) {
  std::string err;
  EXPECT_TRUE(command_runnable("/bin/sh", &err));
  EXPECT_TRUE(command_runnable("sh", &err));
  EXPECT_FALSE(command_runnable("/nonexistent/hook", &err));
  EXPECT_NE(err.find("not an executable file"), std::string::npos);
  EXPECT_FALSE(command_runnable("/tmp", &err));
  EXPECT_FALSE(command_runnable("qx-no-such-program", &err));
  EXPECT_NE(err.find("not found in PATH"), std::string::npos);
}

class HookRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx_hooks_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  HookRunner::Options sh(const std::string& script, int timeout_s = 10) {
    HookRunner::Options o;
    o.argv = {"/bin/sh", "-c", script, "hook", dir_};
    o.what = "alert command";
    o.program = "qx_nf";
    o.timeout_s = timeout_s;
    return o;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(HookRunnerTest, EventDataReachesTheCommandOnlyAsEnvironment) {
  setenv("QX_VALUE", "from the collector's own environment", 1);
  HookRunner r(sh("printf '%s|%s|%s' \"$QX_VALUE\" \"$QX_KIND\" \"$HOME\" > \"$1/out\""));
  r.start();
  // shell syntax in a value stays text
  const std::string hostile = "$(touch " + dir_ + "/pwned); `touch " + dir_ + "/pwned2`'\"";
  EXPECT_TRUE(r.submit({{"QX_VALUE", hostile}, {"QX_KIND", "traffic_high"}}));
  r.stop();
  unsetenv("QX_VALUE");
  EXPECT_EQ(read("out"), hostile + "|traffic_high|" + (getenv("HOME") ? getenv("HOME") : ""));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned2"));
  HookRunner::Counts c = r.counts();
  EXPECT_EQ(c.runs, 1u);
  EXPECT_EQ(c.failed, 0u);
}

// The collector blocks its signals (they are read from a descriptor) and
// ignores SIGPIPE; a command must start with neither.
TEST_F(HookRunnerTest, TheCommandStartsWithNoSignalBlockedOrIgnored) {
  sigset_t block, saved;
  sigemptyset(&block);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1}) sigaddset(&block, s);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  struct sigaction ign {}, old_pipe {}, old_usr2 {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGUSR2, &ign, &old_usr2);
  {
    HookRunner r(sh("grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$1/out\""));
    r.start();
    EXPECT_TRUE(r.submit({}));
    r.stop();
  }
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // the standard signals, 1 to 31 (the C library keeps two of its own above)
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  ASSERT_EQ(sscanf(read("out").c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2);
  EXPECT_EQ(blocked & 0x7FFFFFFFULL, 0u);
  EXPECT_EQ(ignored & 0x7FFFFFFFULL, 0u);
}

TEST_F(HookRunnerTest, FailuresAreReportedOncePerIntervalAndAllCounted) {
  testing::internal::CaptureStderr();
  {
    HookRunner r(sh("exit 3"));
    r.start();
    for (int i = 0; i < 3; ++i) r.submit({});
    // wait (bounded) for the three to end, then a new interval
    for (int i = 0; i < 1000 && r.counts().failed < 3; ++i) usleep(10000);
    EXPECT_EQ(r.counts().failed, 3u);
    r.new_interval();
    r.submit({});
    r.stop();
    EXPECT_EQ(r.counts().failed, 4u);
    EXPECT_EQ(r.counts().runs, 4u);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string msg = "qx_nf: alert command /bin/sh: exited with status 3";
  size_t first = err.find(msg);
  ASSERT_NE(first, std::string::npos) << err;
  size_t second = err.find(msg, first + 1);
  ASSERT_NE(second, std::string::npos) << err;
  EXPECT_EQ(err.find(msg, second + 1), std::string::npos) << err;
}

TEST_F(HookRunnerTest, RunsBeyondTheBoundAreDroppedAndHangingOnesKilledWithTheirGroup) {
  testing::internal::CaptureStderr();
  HookRunner::Options o = sh("sleep 300 & echo $! > \"$1/child.$$\"; wait", 1);
  o.max_running = 2;
  o.max_queued = 1;
  HookRunner r(o);
  r.start();
  // Submitted faster than the runner starts them: at most three are taken
  // (two running, one waiting), the rest dropped at once.
  for (int i = 0; i < 6; ++i) r.submit({});
  for (int i = 0; i < 1000 && r.counts().failed < 1; ++i) usleep(10000);
  r.stop();
  testing::internal::GetCapturedStderr();
  HookRunner::Counts c = r.counts();
  EXPECT_GE(c.dropped, 3u);
  EXPECT_EQ(c.runs + c.dropped, 6u);
  EXPECT_EQ(c.failed, c.runs);  // each killed at its limit
  int children = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    if (e.path().filename().string().rfind("child.", 0) != 0) continue;
    ++children;
    const std::string pid = read(e.path().filename().string());
    std::ifstream stat("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // gone, or a zombie left to init
    EXPECT_TRUE(s.empty() || s.compare(s.rfind(')') + 2, 1, "Z") == 0) << s;
  }
  EXPECT_GE(children, 1);
}

}  // namespace
