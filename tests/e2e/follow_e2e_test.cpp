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
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "base/addr6.h"
#include "tests/e2e/harness.h"
#include "tests/support/bytes.h"

namespace {

using e2e::contains;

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
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  // A file published before the follower starts is not shown.
  c.send(e2e::make_v5({record(0x0A000001, 100)}, 0));
  ASSERT_TRUE(c.wait_for_output("records=1 kept=1", 60)) << c.out();

  Background lines({e2e::program_path("qx_dump"), "--format", "raw", "--follow", dir.path()});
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

// A NetFlow v9 datagram with template 300 for IPv6 flows (27/16 28/16 7/2
// 11/2 4/1 1/4 2/4): one UDP record per source address, to [2001:db8:ff::53]:53.
std::vector<uint8_t> v9_ipv6(const std::vector<std::pair<const char*, uint32_t>>& src_bytes) {
  const uint16_t fields[][2] = {{27, 16}, {28, 16}, {7, 2}, {11, 2}, {4, 1}, {1, 4}, {2, 4}};
  std::vector<uint8_t> b;
  put16(b, 9);
  put16(b, 1 + src_bytes.size());
  put32(b, 1000);
  put32(b, static_cast<uint32_t>(time(nullptr)));
  put32(b, 1);
  put32(b, 0);
  put16(b, 0);  // the template flowset
  put16(b, 8 + 4 * std::size(fields));
  put16(b, 300);
  put16(b, std::size(fields));
  for (const auto& f : fields) put16(b, f[0]), put16(b, f[1]);
  put16(b, 300);
  put16(b, 4 + 45 * src_bytes.size());
  for (const auto& [src, bytes] : src_bytes) {
    qx::Addr6 s, d;
    EXPECT_TRUE(qx::Addr6::parse(src, &s) && qx::Addr6::parse("2001:db8:ff::53", &d));
    b.insert(b.end(), s.b, s.b + 16);
    b.insert(b.end(), d.b, d.b + 16);
    put16(b, 5353);
    put16(b, 53);
    b.push_back(17);
    put32(b, bytes);
    put32(b, 1);
  }
  return b;
}

// The transactions of a traffic picture: the sum over its tooltips.
long pictured_transactions(const std::string& svg_path) {
  std::ifstream in(svg_path);
  const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  long n = 0;
  const std::regex tip(R"(flows/s, (\d+) transactions)");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tip); it != std::sregex_iterator(); ++it)
    n += std::stol((*it)[1]);
  return n;
}

// With --v6 the follower takes the IPv6 series and nothing else; without it,
// the IPv4 files only. A picture of the .v6 files counts their transactions.
TEST(FollowE2E, V6FollowsAndPlotsTheIpv6Series) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.program = "quorix_nf";
  opts.interval = 1;
  opts.named = {"--prefix6=" + dir.file("six"), "--working-log6=" + dir.file("six.work")};
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();

  const std::string qx_dump = e2e::program_path("qx_dump");
  Background v6({qx_dump, "--v6", "--format", "csv", "--type", "transaction", "--follow", dir.path()});
  Background v4({qx_dump, "--format", "csv", "--type", "transaction", "--follow", dir.path()});
  ASSERT_TRUE(v6.wait_for("qx_dump: following " + dir.path(), true)) << v6.err();
  ASSERT_TRUE(v4.wait_for("qx_dump: following " + dir.path(), true)) << v4.err();

  e2e::V5Record r4 = record(0x0A000002, 700);
  r4.proto = 17;
  c.send(e2e::make_v9({r4}, 1, 7));
  c.send(v9_ipv6({{"2001:db8:1::1", 1000}, {"2001:db8:2::1", 300}}));
  // addresses cut to /64 by default; the IPv4 file of an interval is
  // published before its .v6 file
  EXPECT_TRUE(v6.wait_for(",2001:db8:2::,2001:db8:ff::,", false)) << v6.out() << v6.err();
  EXPECT_TRUE(v6.wait_for(",2001:db8:1::,2001:db8:ff::,", false)) << v6.out() << v6.err();
  EXPECT_TRUE(v4.wait_for(",10.0.0.2,192.168.1.1,", false)) << v4.out() << v4.err();
  EXPECT_TRUE(contains(v6.out(), "/six_")) << v6.out();
  EXPECT_FALSE(contains(v6.out(), "10.0.0.2")) << v6.out();
  EXPECT_FALSE(contains(v4.out(), "2001:db8")) << v4.out();
  EXPECT_EQ(c.stop(), 0) << c.err();
  EXPECT_EQ(v6.interrupt(), SIGINT);
  EXPECT_EQ(v4.interrupt(), SIGINT);

  const std::string svg6 = dir.file("six.svg"), svg4 = dir.file("four.svg");
  e2e::RunResult r = e2e::run_program(qx_dump, {"--plot", "traffic", "--v6", "-R", dir.path(), "-o", svg6});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pictured_transactions(svg6), 2);
  r = e2e::run_program(qx_dump, {"--plot", "traffic", "-R", dir.path(), "-o", svg4});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pictured_transactions(svg4), 1);
  std::ifstream in(svg6);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find(">quorix IPv6 traffic<"), std::string::npos);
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
