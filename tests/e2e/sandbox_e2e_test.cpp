// The programs under the packaged units' sandbox: the system-call filter
// and the address families of each unit, resolved from systemd-analyze on
// this machine and applied with libseccomp by qx_sandbox. A call outside the
// filter kills the program (SIGSYS), so a path the service cannot take in
// production fails here. Each collector goes through start-up, receiving,
// dumps with chown, both hooks, the stats file, a rule switch and SIGTERM;
// qx_load loads its files into ClickHouse and qx_expire removes them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/clickhouse_server.h"
#include "tests/e2e/harness.h"

namespace {

using chtest::read_file;

// Wednesday 2026-12-16 10:30:00 UTC; one-second steps.
constexpr int64_t kNow = 1797417000;

const std::string kSandbox = e2e::program_path("qx_sandbox");

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QX_UNDER_ASAN 1
#endif

std::map<std::string, std::string> sandbox_env(const std::string& unit, const std::string& program) {
  std::map<std::string, std::string> env = {
      {"QX_SANDBOX_UNIT", std::string(QX_SOURCE_DIR) + "/packaging/systemd/" + unit},
      {"QX_SANDBOX_PROGRAM", program}};
#ifdef QX_UNDER_ASAN
  // The leak check stops the program's threads with ptrace at exit, a call
  // of the sanitizer's own that no service filter allows.
  env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1";
#endif
  return env;
}

// The hour of kNow has a band of 5 +- 1 new transactions per step; 20 new
// ones switch to the second rule set.
std::string prepared_baseline() {
  time_t tt = static_cast<time_t>(kNow);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  const int how = tm.tm_wday * 24 + tm.tm_hour;
  std::string text = "#Day Hour Flag Entry Aver. Entry Devia. Entry Max Entry Min Bytes Aver. Bytes Devia. "
                     "Bytes Max Bytes Min\n";
  for (int s = 0; s < 168; ++s) {
    double ta = s == how ? 5 * 60 : 6e7, ba = s == how ? 1000 * 60 : 6e13;
    char line[256];
    snprintf(line, sizeof line, "%d %2d %2d %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f\n", s / 24,
             s % 24, 1, ta, 60.0, ta, ta, ba, 6000.0, ba, ba);
    text += line;
  }
  return text;
}

e2e::ConfigSpec switching_config() {
  e2e::ConfigSpec cfg;
  cfg.common["alertToSecond"] = "true";
  cfg.common["entryLowerFold"] = "10";
  cfg.common["downMoveMin"] = "1";
  cfg.common["upMoveMin"] = "1000000";
  cfg.common["validPoints"] = "0";
  e2e::RuleSet coarse;
  coarse.network = "0.0.0.0 1 255.255.255.255 0 255 0 65535 A 3 8\n";
  cfg.rule_sets = {e2e::RuleSet{}, coarse};
  return cfg;
}

size_t files_starting(const std::string& dir, const std::string& prefix) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

class SandboxE2E : public testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { server_.start(); }
  static void TearDownTestSuite() { server_.stop(); }
  void SetUp() override {
    ASSERT_EQ(access(kSandbox.c_str(), X_OK), 0) << "qx_sandbox not built: install libseccomp-dev";
    ASSERT_TRUE(server_.ready());
  }
  static inline chtest::SharedServer server_;
};

TEST_P(SandboxE2E, EveryPathOfTheServiceRunsUnderTheUnitsFilter) {
  const std::string program = GetParam();
  e2e::TempDir dir;
  dir.write("baseline.dat", prepared_baseline());
  std::filesystem::create_directory(dir.file("events"));
  std::string hook = dir.write("hook.sh", "#!/bin/sh\nenv | grep '^QX_' > \"$1/${QX_EVENT_KIND:-dump}.$$\"\n");
  chmod(hook.c_str(), 0755);

  e2e::CollectorOptions opts;
  opts.program = "qx_sandbox";
  opts.interval = 1;
  opts.conf = e2e::write_config(dir, switching_config());
  opts.env = sandbox_env(program + "@.service.in", e2e::program_path(program));
  opts.env["TZ"] = "UTC";
  opts.env["QX_FAKE_CLOCK"] = std::to_string(kNow);
  opts.named = {"--stats-file=" + dir.file("qx.prom"),
                "--instance=edge",
                "--owner",
                std::to_string(getuid()),
                "--group",
                std::to_string(getgid()),
                "--alert-command=" + hook + " " + dir.file("events"),
                "--dump-command=" + hook + " " + dir.file("events")};
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  // the filter is on (mode 2) in the collector itself
  EXPECT_NE(read_file("/proc/" + std::to_string(c.pid()) + "/status").find("Seccomp:\t2\n"), std::string::npos);
  ASSERT_TRUE(c.wait_for_output(" dump: datagrams=", 60)) << c.out() << c.err();
  std::vector<e2e::V5Record> recs = e2e::conversations(20, 1000);
  c.send(program == "qx_nf" ? e2e::make_v5(recs, 1) : e2e::make_v9(recs, 1, 1));
  ASSERT_TRUE(c.wait_for_output("alert: kind=rule_switch", 60)) << c.out() << c.err();
  ASSERT_TRUE(c.wait_for_final_logs(3)) << c.err();
  ASSERT_TRUE(chtest::wait_until([&] { return files_starting(dir.file("events"), "dump.") >= 2; }, 60));
  EXPECT_EQ(c.stop(), 0) << c.out() << c.err();

  EXPECT_GE(files_starting(dir.file("events"), "rule_switch."), 1u);
  std::string prom = read_file(dir.file("qx.prom"));
  EXPECT_NE(prom.find("quorix_rule_switches_total{collector=\"" + program + "\",quorix_instance=\"edge\"} 1\n"),
            std::string::npos)
      << prom;
  struct stat sb;
  for (const std::string& f : c.final_logs()) {
    ASSERT_EQ(stat(f.c_str(), &sb), 0) << f;
    EXPECT_EQ(sb.st_uid, getuid());
    EXPECT_EQ(sb.st_gid, getgid());
  }

  // The loader, under its unit, into ClickHouse.
  const std::string db = "sandbox_" + program;
  std::vector<std::string> load = {"--url", server_->url(), "--database", db, "--init-schema", "--instance", "edge",
                                   "--state", dir.file("load.state"), "--stats-file", dir.file("load.prom"),
                                   "--once", dir.path()};
  e2e::RunResult r =
      e2e::run_program(kSandbox, load, sandbox_env("qx_load@.service.in", e2e::program_path("qx_load")), 300);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(server_->query("SELECT sum(bytes) FROM " + db + ".transactions"), "20000");
  EXPECT_NE(read_file(dir.file("load.prom")).find("qx_load_"), std::string::npos);

  // Expiry under its unit: all but the newest go.
  r = e2e::run_program(kSandbox, {"--max-size", "0", c.final_prefix()},
                       sandbox_env("qx_expire@.service.in", e2e::program_path("qx_expire")));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" file(s) removed"), std::string::npos) << r.out;
  EXPECT_EQ(c.final_logs().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Collectors, SandboxE2E, testing::Values("qx_nf", "quorix_nf"));

// The wrapper itself: a call outside the filter kills, a family outside the
// unit's list fails as under systemd, and what is allowed runs.
TEST(SandboxWrapperE2E, KillsOnAForbiddenCallAndRefusesOtherFamilies) {
  ASSERT_EQ(access(kSandbox.c_str(), X_OK), 0) << "qx_sandbox not built: install libseccomp-dev";
  // swapoff is in @swap, outside @system-service
  e2e::RunResult r = e2e::run_program(kSandbox, {"/nonexistent"}, sandbox_env("qx_expire@.service.in", "/sbin/swapoff"));
  EXPECT_EQ(r.status, -1) << r.out << r.err;
  // AF_UNIX only for qx_expire: a netlink socket fails, a Unix one is made.
  const std::string py = chtest::find_program("python3");
  ASSERT_FALSE(py.empty());
  const std::string code =
      "import socket\n"
      "socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
      "try:\n"
      "    socket.socket(socket.AF_NETLINK, socket.SOCK_RAW)\n"
      "except OSError as e:\n"
      "    print(e.errno == 97)\n";
  r = e2e::run_program(kSandbox, {"-c", code}, sandbox_env("qx_expire@.service.in", py));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "True\n") << r.err;
}

}  // namespace
