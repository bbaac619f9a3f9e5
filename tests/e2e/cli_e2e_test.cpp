// The command line as an operator meets it: the real programs, their
// messages and exit statuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::contains;

using e2e::run_program;

// Tests that loop over this array expect the same behaviour from both collectors; tests that name
// a single program check output specific to it.
const char* const kPrograms[] = {"qx_nf", "quorix_nf"};

// The usage message must end with exactly this text after "usage: " and the program path, tabs and
// final line feed included, so any change to its spacing fails the banner test.
const char kUsageTail[] =
    " \t\t\t\t\t-i      eth_itf_IPaddr \t\t\t\t-p\tportNbr \t\t\t\t-v      [1 | 5 | 7] "
    "\t\t\t\t-d      pktDirName \t\t\t\t-w      workinglogName \t\t\t\t-hs     hashSize "
    "\t\t\t\t-md     max_duration \t\t\t\t-ad     alarm_duration \t\t\t\t-uid    userID  of "
    "mervale \t\t\t-gid    groupID of mervale\t\t\t-basec  baseline conf file name\n";

// Each default gets past its own start-up check, so a test changes one field to reach one verdict;
// the baseline file does not exist, so a run that accepts every argument stops there with status
// 255.
struct Args {
  std::string ip = "127.0.0.1", port = "9", hs = "1000", md = "60", ad = "60";
  std::string conf = "/nonexistent/baseline.conf";
  // The 22 words alternate option word and value, values at odd indexes;
  // OptionWordsAreNeverCompared and the args[3] port index depend on this order.
  std::vector<std::string> vec() const {
    return {"-i", ip, "-p", port, "-v", "5", "-d", "/tmp/qx_cli_pkt", "-w", "/tmp/qx_cli_work",
            "-hs", hs, "-md", md, "-ad", ad, "-uid", "0", "-gid", "0", "-basec", conf};
  }
};

TEST(CommandLine, BannerThenUsageWithTooFewArguments) {
  for (const char* prog : kPrograms) {
    std::vector<std::string> args = Args{}.vec();
    // Dropping the baseline file name leaves 21 words, one short of the full list, which makes
    // both programs print their usage.
    args.pop_back();  // 21 arguments
    e2e::RunResult r = run_program(e2e::program_path(prog), args);
    EXPECT_EQ(r.status, 255) << prog;
    std::string want = "usage: " + e2e::program_path(prog) + kUsageTail;
    // This is checked before substr, because substr throws when the start lies past the end; a
    // short output then fails with its text shown.
    ASSERT_GE(r.out.size(), want.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want);
    // banner: one line naming the program and version, then an empty line
    size_t nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(contains(r.out.substr(0, nl), prog));
    // Each program's banner names its own version, so the expected string depends on the program.
    EXPECT_TRUE(contains(r.out.substr(0, nl), std::string(prog) == "qx_nf" ? "2.4.2" : "2.4.6"));
    EXPECT_EQ(r.out[nl + 1], '\n');
  }
}

TEST(CommandLine, OptionWordsAreNeverCompared) {
  std::vector<std::string> args = Args{}.vec();
  // Every option word at an even index becomes "-x" while each value stays in place; start-up
  // still accepts the address, which shows that values are taken by position.
  for (size_t i = 0; i < args.size(); i += 2) args[i] = "-x";
  // Index 3 is the port value, so the port check refuses the run just after the address has been
  // echoed.
  args[3] = "0";  // ends start-up right after the address was accepted
  e2e::RunResult r = run_program(e2e::program_path("qx_nf"), args);
  EXPECT_TRUE(contains(r.out, "monitorInterface=127.0.0.1\n")) << r.out;
  EXPECT_EQ(r.status, 255);
}

TEST(CommandLine, ListeningAddressVerdicts) {
  struct Case {
    std::string ip;
    int status;
    std::string message;
  } cases[] = {
      {"10.0.0.1", 255, "monitorInterface=10.0.0.1\n"},
      {"10..0.0.1", 255, "monitorInterface=10.0.0.1\n"},
      {".10.0.0.1.", 255, "monitorInterface=10.0.0.1\n"},
      {"0.0.0.0", 255, "monitorInterface=0.0.0.0\n"},
      {"10.0.0", 255, "invalid format for interface IP addr 10.0.0\n"},
      {"10.0.0.1.5", 255, "invalid format for interface IP addr 10.0.0.1.5\n"},
      {"10.0.0.256", 255, "invalid format for interface IP addr 10.0.0.256\n"},
      {"10.0.0.x", 254, "invalid IP 10.0.0.x \n"},
      {"10.0.0.-1", 254, "invalid IP 10.0.0.-1 \n"},
      {"", 254, "invalid IP  \n"},
      {std::string(300, '1') + ".0.0.1", 255,
       "invalid format for interface IP addr " + std::string(300, '1') + ".0.0.1\n"},
      {std::string(300, 'a'), 254, "invalid IP " + std::string(300, 'a') + " \n"},
      {"[::1]", 254, "invalid IP [::1] \n"},  // -i stays IPv4
  };
  for (const char* prog : kPrograms) {
    for (const auto& c : cases) {
      Args a;
      a.ip = c.ip;
      // With port 0 an accepted address still ends in status 255, so a 254 only ever comes from
      // the two "invalid IP" refusals.
      a.port = "0";  // accepted addresses stop at the port check
      e2e::RunResult r = run_program(e2e::program_path(prog), a.vec());
      EXPECT_EQ(r.status, c.status) << prog << " " << c.ip;
      EXPECT_TRUE(contains(r.out, c.message)) << prog << " " << c.ip << "\n" << r.out;
    }
  }
}

TEST(CommandLine, PortVerdicts) {
  struct Case {
    std::string port;
    bool accepted;
    int shown;
  } cases[] = {{"65535", true, 65535}, {"1", true, 1},    {"65536", false, 65536},
               {"0", false, 0},        {"http", false, 0}, {"-5", false, -5}};
  for (const char* prog : kPrograms) {
    for (const auto& c : cases) {
      Args a;
      a.port = c.port;
      // Alarm duration 7 is refused after the port check, so accepted ports also end in status 255
      // once their echo is printed.
      a.ad = "7";  // accepted ports stop at the interval check
      e2e::RunResult r = run_program(e2e::program_path(prog), a.vec());
      EXPECT_EQ(r.status, 255) << c.port;
      if (c.accepted) {
        EXPECT_TRUE(contains(r.out, "monitor port=" + c.port + "\n")) << r.out;
      } else {
        EXPECT_TRUE(contains(r.out, "Wrong portNbr " + std::to_string(c.shown) +
                                        " in file qx_nf.conf. Port number should be within "
                                        "1-65535.\n"))
            << r.out;
      }
    }
  }
}

TEST(CommandLine, IntervalAndHashSizeVerdicts) {
  const std::string interval_msg =
      "alarm_duration in conf file must be one of the following values:\n1, 2, 3, 4, 5, 6, 10, "
      "12, 15, 20, 30, 60\n";
  for (const char* prog : kPrograms) {
    for (const char* ad : {"7", "45", "90", "0", "-60", "-1", "abc"}) {
      Args a;
      a.ad = ad;
      e2e::RunResult r = run_program(e2e::program_path(prog), a.vec());
      EXPECT_EQ(r.status, 255) << ad;
      EXPECT_TRUE(contains(r.out, interval_msg)) << ad << "\n" << r.out;
    }
    // 120 and 600 are accepted even though the message lists nothing above 60; start-up then goes
    // on and echoes the baseline file name.
    for (const char* ad : {"1", "30", "60", "120", "600"}) {
      Args a;
      a.ad = ad;  // accepted: start-up goes on to the missing configuration
      e2e::RunResult r = run_program(e2e::program_path(prog), a.vec());
      EXPECT_EQ(r.status, 255) << ad;
      EXPECT_FALSE(contains(r.out, interval_msg)) << ad;
      EXPECT_TRUE(contains(r.out, "baselineConfFile=/nonexistent/baseline.conf\n")) << r.out;
    }
    // 2147483648 is one above the largest 32-bit signed value and is refused, while 2147483647 is
    // accepted below; a refused hash size stops start-up before the baseline file name is echoed.
    for (const char* hs : {"0", "-1", "2147483648", "x"}) {
      Args a;
      a.hs = hs;
      e2e::RunResult r = run_program(e2e::program_path(prog), a.vec());
      EXPECT_EQ(r.status, 255) << hs;
      EXPECT_TRUE(contains(r.out, std::string("Wrong hashSize ") + hs)) << r.out;
      EXPECT_FALSE(contains(r.out, "baselineConfFile=")) << r.out;
    }
    for (const char* hs : {"1", "2147483647"}) {
      Args a;
      a.hs = hs;
      e2e::RunResult r = run_program(e2e::program_path(prog), a.vec());
      EXPECT_TRUE(contains(r.out, "baselineConfFile=")) << hs << "\n" << r.out;
    }
  }
}

TEST(CommandLine, SettingsEcho) {
  Args a;
  a.hs = "4096";
  a.md = "-1";
  a.ad = "600";
  e2e::RunResult r = run_program(e2e::program_path("qx_nf"), a.vec());
  EXPECT_TRUE(contains(r.out, "finallog=/tmp/qx_cli_pkt workinglog=/tmp/qx_cli_work\n"));
  // An md of -1 is echoed as 4294967295 here, the 32-bit unsigned wrap, and quorix_nf echoes
  // 18446744073709551615, the 64-bit one.
  EXPECT_TRUE(contains(r.out, "hs=4096 md=4294967295 ad=600 uid=0 gid=0\n")) << r.out;
  r = run_program(e2e::program_path("quorix_nf"), a.vec());
  EXPECT_TRUE(contains(r.out, "hs=4096 md=18446744073709551615 ad=600 uid=0 gid=0\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "numRouterConfig = 1000\nmaxTemplatesPerIP = 256\n")) << r.out;
}

TEST(CommandLine, MalformedClientIdentifierIsRefused) {
  // The bad values are: three fields, a non-numeric field, a value of 4294967296 (one past 32
  // bits) and an empty field. Each must end the run with a message that names the variable but
  // never its value.
  for (const char* bad : {"1,2,3", "1,2,3,x", "1,2,3,4294967296", "0x1,,2,3"}) {
    e2e::RunResult r =
        run_program(e2e::program_path("qx_nf"), Args{}.vec(), {{"QX_CLIENT_ID", bad}});
    EXPECT_EQ(r.status, 255) << bad;
    EXPECT_TRUE(contains(r.out, "QX_CLIENT_ID")) << r.out;
    EXPECT_FALSE(contains(r.out, bad)) << "the identifier must never be echoed";
  }
}

TEST(CommandLine, BindFailureExplainsItself) {
  // hold the port ourselves
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);

  e2e::TempDir dir;
  Args a;
  a.port = std::to_string(ntohs(addr.sin_port));
  // A real configuration lets start-up get past the baseline file and reach the bind.
  a.conf = e2e::write_config(dir);
  for (const char* prog : kPrograms) {
    e2e::RunResult r = run_program(e2e::program_path(prog), a.vec());
    // The bind error goes to standard error, while the hint and the echo of the receive buffer
    // size go to standard output.
    EXPECT_EQ(r.status, 255) << prog << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "The interface IP address/Port you specified is not valid: "))
        << r.err;
    EXPECT_TRUE(contains(r.out,
                         "To determine valid IP address, run following command on your "
                         "linux/Unix prompt:\n\tifconfig -a | grep inet | grep -v 127.0\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "socket receive buffer=")) << r.out;
  }
  // The socket stays open until both programs have run, so the port is held for each of them.
  close(fd);
}

// An idle collector with a long interval ends promptly on SIGTERM or SIGINT,
// after writing its last dump.
TEST(Lifecycle, SignalOnIdleCollectorEndsItWithALastDump) {
  for (const char* prog : kPrograms) {
    for (int sig : {SIGTERM, SIGINT}) {
      e2e::TempDir dir;
      e2e::CollectorOptions o;
      o.program = prog;
      // With a 600-second interval no periodic dump falls due during the test, so the single final
      // log can only be the last dump written on the signal.
      o.interval = 600;
      e2e::Collector c(dir, o);
      ASSERT_TRUE(c.start()) << c.out() << c.err();
      c.signal(sig);
      EXPECT_EQ(c.stop(), 0) << c.out() << c.err();
      EXPECT_EQ(c.final_logs().size(), 1u) << prog;
    }
  }
}

}  // namespace

namespace {

// Datagrams already queued on the socket when SIGTERM arrives are decoded
// into the last dump, not thrown away.
TEST(Lifecycle, QueuedDatagramsReachTheLastDump) {
  e2e::TempDir dir;
  e2e::CollectorOptions o;
  o.interval = 600;
  e2e::Collector c(dir, o);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  // stop the collector so that everything sent below waits in its queue
  c.signal(SIGSTOP);
  const int kDatagrams = 40;  // small enough for an unprivileged receive buffer
  for (int d = 0; d < kDatagrams; ++d) {
    std::vector<e2e::V5Record> recs(30);
    for (int i = 0; i < 30; ++i) {
      // The same 30 sources repeat in each datagram, so the test counts flows by summing the FL
      // fields rather than by counting lines.
      recs[i].src = 0x0A000000u + static_cast<uint32_t>(i);
      recs[i].dst = 0xC0A80001u;
      recs[i].packets = 1;
      recs[i].bytes = 100;
      recs[i].proto = 17;
    }
    c.send(e2e::make_v5(recs, static_cast<uint32_t>(d)));
  }
  // SIGTERM is sent before SIGCONT, so the termination is already pending when the collector
  // resumes with all 40 datagrams still queued.
  c.signal(SIGTERM);
  c.signal(SIGCONT);
  ASSERT_EQ(c.stop(), 0) << c.err();
  double flows = 0;
  for (const std::string& f : c.final_logs()) {
    for (const std::string& line : e2e::dump_lines(f)) {
      size_t p = line.find("|FL");
      // Only lines starting with "TI" are counted; atof reads the digits after "|FL" and stops at
      // the next non-numeric character.
      if (line.rfind("TI", 0) == 0 && p != std::string::npos) flows += atof(line.c_str() + p + 3);
    }
  }
  // 40 datagrams of 30 records each gives 1200 flows; exact equality holds because every addend is
  // a whole number.
  EXPECT_EQ(flows, kDatagrams * 30.0);
}

}  // namespace
