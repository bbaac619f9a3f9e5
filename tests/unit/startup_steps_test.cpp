// The collectors' start-up steps: a setting that is refused ends start-up
// with its status and its message, before anything is built or opened.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "collector/collector_main.h"

namespace {

// What one parse of the command line returned, together with everything it printed to stdout and
// stderr.
struct Outcome {
  StartStep step;
  std::string out, err;
};

// Puts a program name in front as argv[0] and builds a null-terminated char* array. The array
// points into the copy of args taken by value, so the pointers stay valid for the call. The
// flavour is set on cfg before parsing, so the parse sees it. Both streams are captured around the
// call.
Outcome from_command_line(Flavour f, std::vector<std::string> args, Settings* cfg,
                          CliSettings* given) {
  args.insert(args.begin(), "quorix_nf");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  cfg->flavour = f;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Outcome o;
  o.step = settings_from_command_line(static_cast<int>(args.size()), argv.data(), cfg, given);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

class StartupSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx_steps_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Builds a full set of single-dash options in which only address, port, hash size and alarm
  // duration vary. The value of -d, the dump prefix, sits at index 7. -basec names a file that is
  // never created in the new directory.
  std::vector<std::string> positional(const std::string& addr, const std::string& port,
                                      const std::string& hs, const std::string& ad) {
    return {"-i",     addr,
            "-p",     port,
            "-v",     "9",
            "-d",     dir_ + "/pkt",
            "-w",     dir_ + "/work",
            "-hs",    hs,
            "-md",    "60",
            "-ad",    ad,
            "-uid",   "0",
            "-gid",   "0",
            "-basec", dir_ + "/none.conf"};
  }
  std::string dir_;
};

// Each case gives whether parsing ended start-up, its status, and a piece expected in stdout or
// stderr. An empty piece always matches, because find("") returns 0. The well-formed set goes on
// and reports the port to monitor. A non-numeric address part ends with -2 and a three-part
// address with -1. The long options are refused for the Classic flavour.
TEST_F(StartupSteps, CommandLineRefusalsEndWithTheirStatusAndMessage) {
  struct Case {
    std::vector<std::string> args;
    Flavour flavour;
    bool done;
    int status;
    std::string out_has, err_has;
  };
  const Case cases[] = {
      {positional("10.0.0.1", "2055", "64", "60"), Flavour::V9, false, 0, "monitor port=2055\n",
       ""},
      {positional("10.0.0.x", "2055", "64", "60"), Flavour::V9, true, -2, "invalid IP 10.0.0.x \n",
       ""},
      {positional("10.0.0", "2055", "64", "60"), Flavour::V9, true, -1,
       "invalid format for interface IP addr 10.0.0\n", ""},
      {positional("10.0.0.1", "0", "64", "60"), Flavour::V9, true, -1, "Wrong portNbr 0 in file",
       ""},
      {{"-i", "10.0.0.1"}, Flavour::V9, true, -1, "usage: quorix_nf", ""},
      {{"--listen", "10.0.0.1:2055", "--bogus"}, Flavour::V9, true, kCliErrorStatus, "", "--bogus"},
      {{"--help"}, Flavour::V9, true, 0, "Usage: quorix_nf", ""},
      {{"--listen", "127.0.0.1:2055", "--prefix", "p", "--working-log", "w", "--prefix6", "p6",
        "--working-log6", "w6", "--hash-size", "64", "--max-duration", "60", "--interval", "60",
        "--config", "b.conf"},
       Flavour::Classic,
       true,
       kCliErrorStatus,
       "",
       "is quorix_nf's only"},
  };
  for (const Case& c : cases) {
    Settings cfg;
    CliSettings given;
    const Outcome o = from_command_line(c.flavour, c.args, &cfg, &given);
    // Failures are labelled with the first two arguments, or with fewer when the list is shorter.
    const std::string what =
        c.args.empty() ? "" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(o.step.done, c.done) << what << o.out << o.err;
    EXPECT_EQ(o.step.status, c.status) << what;
    EXPECT_NE(o.out.find(c.out_has), std::string::npos) << what << o.out;
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << what << o.err;
  }
}

// QX_CLIENT_ID is read once, into the settings the dump writers get; a
// malformed one ends start-up.
TEST_F(StartupSteps, ClientIdentifierIsReadIntoTheSettings) {
  Settings cfg;
  CliSettings given;
  // The settings must first come from a valid command line. check_settings then reads
  // QX_CLIENT_ID, and setenv's last argument of 1 overwrites any value an earlier test left
  // behind.
  ASSERT_FALSE(from_command_line(Flavour::V9, positional("127.0.0.1", "2055", "64", "60"), &cfg,
                                 &given)
                   .step.done);
  setenv("QX_CLIENT_ID", "0x1A2B3C4D,0,0,7", 1);
  testing::internal::CaptureStdout();
  // stdout is captured only to keep the check's messages out of the test log.
  StartStep s = check_settings(cfg, given);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(s.done);
  // The hex first word and the three decimal words land in the identifier in the order given.
  EXPECT_EQ(cfg.client_id, (ClientId{{0x1A2B3C4D, 0, 0, 7}}));

  // Three words are too few, so the check ends start-up with -1. The variable is unset at once, so
  // later tests in this process run without it.
  setenv("QX_CLIENT_ID", "1,2,3", 1);
  testing::internal::CaptureStdout();
  s = check_settings(cfg, given);
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("QX_CLIENT_ID");
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.status, -1);
  EXPECT_NE(out.find("QX_CLIENT_ID has fewer than four words"), std::string::npos) << out;
}

// Hash size and alarm duration are judged from the parsed settings alone. An alarm duration of 7
// is refused while 60 passes, and a hash size of 0 lies outside 1-2147483647.
TEST_F(StartupSteps, SettingChecksRefuseBeforeAnyFileIsRead) {
  struct Case {
    std::string hs, ad;
    bool done;
    std::string out_has;
  };
  const Case cases[] = {
      {"64", "60", false, ""},
      {"64", "7", true, "alarm_duration in conf file must be one of"},
      {"0", "60", true, "Wrong hashSize 0. Hash size should be within 1-2147483647.\n"},
  };
  // Cleared so that a client identifier set elsewhere cannot end start-up by itself.
  unsetenv("QX_CLIENT_ID");
  for (const Case& c : cases) {
    Settings cfg;
    CliSettings given;
    ASSERT_FALSE(
        from_command_line(Flavour::V9, positional("127.0.0.1", "2055", c.hs, c.ad), &cfg, &given)
            .step.done);
    testing::internal::CaptureStdout();
    const StartStep s = check_settings(cfg, given);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.done, c.done) << c.hs << " " << c.ad;
    if (c.done) {
      EXPECT_EQ(s.status, -1);
    }
    EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
  }

  // a dump directory that is not there
  Settings cfg;
  CliSettings given;
  std::vector<std::string> args = positional("127.0.0.1", "2055", "64", "60");
  // Index 7 is the value after "-d", so the dump prefix now lies in a directory that was never
  // made. The refusal must appear on stderr and name that directory.
  args[7] = dir_ + "/missing/pkt";
  ASSERT_FALSE(from_command_line(Flavour::V9, args, &cfg, &given).step.done);
  testing::internal::CaptureStderr();
  const StartStep s = check_settings(cfg, given);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.status, -1);
  EXPECT_NE(err.find(dir_ + "/missing"), std::string::npos) << err;
}

TEST_F(StartupSteps, AMissingBaselineConfigurationEndsBuildingWithoutTables) {
  Settings cfg;
  CliSettings given;
  ASSERT_FALSE(
      from_command_line(Flavour::Classic, positional("127.0.0.1", "2055", "64", "60"), &cfg, &given)
          .step.done);
  std::unique_ptr<Collector> c;
  testing::internal::CaptureStdout();
  // The baseline file named by -basec does not exist. Building ends with -1 and a message naming
  // the file, yet a collector is still handed back, and its IPv6 table is expected to be null.
  const StartStep s = build_collector(cfg, true, &c);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.status, -1);
  EXPECT_NE(out.find("the baseline conf file " + dir_ + "/none.conf does not exist."),
            std::string::npos)
      << out;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->table6(), nullptr);
}

// The steps in a row, in this process: the loop takes the stop request
// from its descriptor and the run ends with 0 after a last dump.
TEST_F(StartupSteps, AStopRequestEndsTheRunAfterALastDump) {
  // Empty network, port and key-option files, plus a baseline configuration whose single rule
  // names them, so every file the collector reads while building exists.
  for (const char* name : {"network1.conf", "ports1.conf", "keyopts1.conf"})
    std::ofstream(dir_ + "/" + name) << "";
  std::ofstream(dir_ + "/none.conf")
      << "<common rules>\nalertToSecond false\nentryLowerFold 2\nentryUpperFold 2\n"
         "upMoveMin 5\ndownMoveMin 3\nbytesLowerThreshold 2,S\nbytesUpperThreshold 2,S\n"
         "refreshAll 0\nvalidPoints 1\nmaxBuildTimes 10\ndebugLevel 1\nhistBSfile "
      << dir_ << "/hist.txt\nbaselineData " << dir_ << "/baseline.dat\n</common rules>\n"
      << "<rule 1>\nnetwconf " << dir_ << "/network1.conf\nportconf " << dir_
      << "/ports1.conf\nkoptconf " << dir_ << "/keyopts1.conf\n</rule 1>\n";
  // a port nobody listens on
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reports it back.
  // The probe is closed so the collector can bind the same port.
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  close(probe);

  // The current signal mask is saved here and restored after the run, so later tests keep the mask
  // they started with.
  sigset_t saved;
  pthread_sigmask(SIG_SETMASK, nullptr, &saved);
  unsetenv("QX_CLIENT_ID");
  Settings cfg;
  CliSettings given;
  ASSERT_FALSE(
      from_command_line(Flavour::Classic, positional("127.0.0.1", port, "64", "60"), &cfg, &given)
          .step.done);
  LoopEvents events;
  ASSERT_TRUE(events.open());
  testing::internal::CaptureStdout();
  std::unique_ptr<Collector> c;
  int fd = -1;
  StartStep s = check_settings(cfg, given);
  // Each step runs only while the one before let start-up go on, so s holds the first step that
  // ended it.
  if (!s.done) s = build_collector(cfg, true, &c);
  if (!s.done) s = open_collector(*c, events, &fd);
  // -100 marks a run that never started, so it cannot be confused with run_collector's 0.
  int status = -100;
  if (!s.done) {
    raise(SIGTERM);  // blocked: waits for the loop
    status = run_collector(*c, fd, events);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // The descriptor and the collector are released before the mask is restored.
  if (fd >= 0) close(fd);
  c.reset();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_FALSE(s.done) << s.status << out;
  EXPECT_NE(out.find("quorix_nf is ready to receive Netflow packets\n"), std::string::npos) << out;
  EXPECT_EQ(status, 0) << out;
  // The last dump should publish exactly one file whose name starts with "pkt_", the base name of
  // the -d prefix. rfind at position 0 tests only the start of each name.
  size_t published = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    if (e.path().filename().string().rfind("pkt_", 0) == 0) ++published;
  EXPECT_EQ(published, 1u) << out;
}

}  // namespace
