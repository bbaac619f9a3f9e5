// qx_dump --follow on a live collector's directory: a file published after
// it started is printed (lines, or the --top table), files already there
// and the working log are not; it runs until interrupted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// A program running in the background with its standard output and error
// read as they come; ended by its pid.
class Background {
 public:
  explicit Background(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }
  // Waits (bounded) until its standard output or error holds text.
  bool wait_for(const std::string& text, bool on_err, int timeout_s = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
      pump();
      if (contains(on_err ? err_ : out_, text)) return true;
      struct pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      poll(p, 2, 100);
    }
    return false;
  }
  // SIGINT, then its exit: the signal number, or -1.
  int interrupt() {
    kill(pid_, SIGINT);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    pump();
    return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
  }
  const std::string& out() {
    pump();
    return out_;
  }
  const std::string& err() {
    pump();
    return err_;
  }

 private:
  void pump() {
    char buf[4096];
    ssize_t n;
    while ((n = read(out_fd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
    while ((n = read(err_fd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<size_t>(n));
  }
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

e2e::V5Record record(uint32_t src, uint32_t bytes) {
  e2e::V5Record r;
  r.src = src;
  r.dst = 0xC0A80101;
  r.sport = 1024;
  r.dport = 443;
  r.proto = 6;
  r.packets = 1;
  r.bytes = bytes;
  return r;
}

TEST(FollowE2E, PrintsEachFilePublishedAfterTheStartAsItAppears) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.interval = 1;
  opts.conf = e2e::write_config(dir);
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  // A file published before the follower starts is not shown.
  c.send(e2e::make_v5({record(0x0A000001, 100)}, 0));
  ASSERT_TRUE(c.wait_for_output("records=1 kept=1", 60)) << c.out();

  Background lines({e2e::program_path("qx_dump"), "--follow", dir.path()});
  Background top({e2e::program_path("qx_dump"), "--follow", dir.path(), "--top", "1", "--by",
                  "src"});
  ASSERT_TRUE(lines.wait_for("qx_dump: following " + dir.path(), true)) << lines.err();
  ASSERT_TRUE(top.wait_for("qx_dump: following " + dir.path(), true)) << top.err();

  c.send(e2e::make_v5({record(0x0A000002, 4000), record(0x0A000003, 50)}, 1));
  EXPECT_TRUE(lines.wait_for("|SI0A000002|DIC0A80101|", false)) << lines.out() << lines.err();
  EXPECT_TRUE(top.wait_for("10.0.0.2", false)) << top.out() << top.err();
  // the next file too
  c.send(e2e::make_v5({record(0x0A000004, 100)}, 3));
  EXPECT_TRUE(lines.wait_for("|SI0A000004|", false)) << lines.out();

  EXPECT_FALSE(contains(lines.out(), "|SI0A000001|")) << lines.out();
  EXPECT_TRUE(contains(top.out(), "==> " + dir.path() + "/pkt_")) << top.out();
  EXPECT_FALSE(contains(top.out(), "10.0.0.3")) << top.out();  // --top 1
  EXPECT_EQ(c.stop(), 0);
  EXPECT_EQ(lines.interrupt(), SIGINT);
  EXPECT_EQ(top.interrupt(), SIGINT);
  EXPECT_EQ(lines.err(), "qx_dump: following " + dir.path() + "\n");
}

TEST(FollowE2E, RefusesOtherInputsAndAMissingDirectory) {
  e2e::TempDir dir;
  EXPECT_EQ(e2e::run_program(e2e::program_path("qx_dump"), {"--follow", dir.path(), "x"}).status,
            2);
  e2e::RunResult r =
      e2e::run_program(e2e::program_path("qx_dump"), {"--follow", dir.file("missing")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, dir.file("missing") + ": cannot watch")) << r.err;
}

}  // namespace
