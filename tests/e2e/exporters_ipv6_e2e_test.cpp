// Exporters over IPv6: a collector listening on "[::]" takes IPv4 exporters
// as one listening on 0.0.0.0 does; an IPv6 exporter (softflowd over ::1) is known by an
// alias from the allow list or a stable identity in 240.0.0.0/4; the allow
// list's IPv6 prefixes admit and refuse it. Also what the allow list and
// the message limiter do under an operator's mistakes and a flood.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/capture.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::contains;
using e2e::count_of;
using e2e::read_file;

std::vector<e2e::V5Record> records(int n, uint32_t base) {
  std::vector<e2e::V5Record> recs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    recs[i].src = base + static_cast<uint32_t>(i);
    recs[i].dst = 0xC0A80001u;
    recs[i].packets = 2;
    recs[i].bytes = 300;
    recs[i].proto = 6;
    recs[i].sport = 1000 + static_cast<uint16_t>(i);
    recs[i].dport = 443;
  }
  return recs;
}

// IPv4 exporters into one dual-stack socket on "[::]" give the dump files,
// byte for byte, that the same datagrams give into 127.0.0.1.
TEST(DualStack, Ipv4ExportersIntoUnspecifiedGiveTheSameDumpBytes) {
  for (const char* program : {"qx_nf", "quorix_nf"}) {
    SCOPED_TRACE(program);
    std::vector<std::string> files[2];
    std::string outs[2];
    e2e::TempDir dirs[2];
    for (int six = 0; six < 2; ++six) {
      e2e::CollectorOptions o;
      o.program = program;
      o.address = six ? "[::]" : "127.0.0.1";
      o.named = {"--instance", "dual"};
      o.env["QX_FAKE_CLOCK"] = "1270000140";
      e2e::Collector c(dirs[six], o);
      ASSERT_TRUE(c.start()) << c.out() << c.err();
      uint32_t seq = 1;
      for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.1"}) {
        const auto recs = records(5, 0x0A000001u + seq * 16);
        c.send(std::string(program) == "qx_nf" ? e2e::make_v5(recs, seq) : e2e::make_v9(recs, seq),
               from);
        ++seq;
        ASSERT_TRUE(c.wait_drained());
      }
      ASSERT_EQ(c.stop(), 0) << c.err();
      EXPECT_EQ(c.err(), "");
      EXPECT_FALSE(contains(c.out(), "in dump headers")) << c.out();
      outs[six] = c.out();
      for (const std::string& f : c.final_logs()) files[six].push_back(read_file(f));
    }
    EXPECT_TRUE(contains(outs[1], "monitorInterface=[::]\n")) << outs[1];
    ASSERT_EQ(files[0].size(), 1u);
    EXPECT_EQ(files[0], files[1]);
  }
}

// softflowd exports a capture over IPv6 to quorix_nf on [::1]: admitted or
// refused by the allow list's IPv6 entries, known by its alias or by its
// identity in 240.0.0.0/4, printed once and carried by the dump header.
TEST(Ipv6Exporter, SoftflowdOverIpv6AdmittedOrRefusedAndNamed) {
  const std::string softflowd = e2e::find_program("softflowd");
  if (softflowd.empty()) GTEST_SKIP() << "softflowd not installed";
  const struct Case {
    const char* name;
    const char* allow;  // nullptr: no list
    bool admitted;
    const char* identity;  // the header's exporter; nullptr: a 240.0.0.0/4 one
  } cases[] = {
      {"no list", nullptr, true, nullptr},
      {"prefix admits", "127.0.0.1\n::/120   # loopback and its neighbours\n", true, nullptr},
      {"prefix refuses", "127.0.0.1\n2001:db8::/32\n", false, nullptr},
      {"alias", "::1 alias 10.255.0.7\n", true, "0AFF0007"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    e2e::TempDir dir;
    const std::vector<capture::Flow> flows = capture::capture_flows();
    const std::string pcap = dir.file("traffic.pcap");
    capture::write_pcap(pcap, flows);
    e2e::CollectorOptions o;
    o.program = "quorix_nf";
    o.address = "[::1]";
    if (k.allow != nullptr) o.named = {"--allow", dir.write("allow.conf", k.allow)};
    else o.named = {"--instance", "v6"};
    e2e::Collector c(dir, o);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    EXPECT_TRUE(contains(c.out(), "monitorInterface=[::1]\n")) << c.out();
    const e2e::RunResult sf = e2e::export_capture(softflowd, pcap, "[::1]:" + std::to_string(c.port()), 9);
    ASSERT_EQ(sf.status, 0) << sf.out << sf.err;
    ASSERT_TRUE(c.wait_drained());
    ASSERT_EQ(c.stop(), 0) << c.err();
    EXPECT_EQ(c.err(), "");
    ASSERT_EQ(c.final_logs().size(), 1u);
    const std::vector<std::string> lines = e2e::dump_lines(c.final_logs()[0]);
    ASSERT_FALSE(lines.empty());
    size_t tx = 0;
    for (const std::string& l : lines) tx += l.rfind("TI", 0) == 0;
    if (!k.admitted) {
      EXPECT_EQ(count_of(c.out(), "not in the allow list: datagrams from ::1 dropped\n"), 1u)
          << c.out();
      EXPECT_FALSE(contains(c.out(), "in dump headers"));
      EXPECT_EQ(tx, 0u);
      EXPECT_TRUE(std::regex_search(c.out(), std::regex(" not_allowed=[1-9]"))) << c.out();
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        c.out(), m, std::regex("exporter ::1 is ([0-9A-F]{8}) in dump headers(.*)\n")))
        << c.out();
    EXPECT_EQ(count_of(c.out(), "exporter ::1 is"), 1u);
    const std::string id = m[1];
    if (k.identity != nullptr) {
      EXPECT_EQ(id, k.identity);
      EXPECT_EQ(m[2], " (its alias 10.255.0.7)");
    } else {
      EXPECT_EQ(id[0], 'F') << id;
      EXPECT_EQ(m[2], "");
    }
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("CR[0-9a-f]+\\|NL" + id + "\\|PR.*\n")))
        << lines[0];
    // the exporter's statistics line, its datagrams all counted
    EXPECT_EQ(lines[1].rfind("EG0|VE9|", 0), 0u) << lines[1];
    EXPECT_TRUE(contains(lines[1], "|DL0|CL0|")) << lines[1];
    EXPECT_GE(tx, 40u);  // the capture's IPv4 flows (ICMP and IPv6 aside)
  }
}

// The named form's --listen takes an IPv6 address in brackets only; one it
// cannot read is refused as an unreadable IPv4 address is.
TEST(CommandLine, ListenTakesIpv6InBrackets) {
  const struct {
    const char* listen;
    int status;
    const char* message;
  } cases[] = {
      {"[::1]:0", 255, "monitorInterface=[::1]\n"},  // accepted: stops at the port check
      {"[0:0::0]:0", 255, "monitorInterface=[::]\n"},
      {"[::g]:2055", 254, "invalid IP [::g] \n"},
      {"[10.0.0.1]:2055", 254, "invalid IP [10.0.0.1] \n"},
      {"[]:2055", 254, "invalid IP [] \n"},
      {"::1:2055", 254, "invalid IP ::1 \n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.listen);
    const e2e::RunResult r = e2e::run_program(
        e2e::program_path("quorix_nf"),
        {std::string("--listen=") + k.listen, "--prefix=p", "--working-log=w", "--hash-size=1",
         "--max-duration=1", "--interval=60", "--config=c"});
    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, k.message)) << r.out;
  }
}

// --allow naming a directory refuses the start as an unreadable file does.
TEST(AllowList, DirectoryRefusesTheStart) {
  for (const char* program : {"qx_nf", "quorix_nf"}) {
    SCOPED_TRACE(program);
    e2e::TempDir dir;
    const std::string list = dir.file("allow.d");
    ASSERT_EQ(mkdir(list.c_str(), 0755), 0);
    e2e::CollectorOptions o;
    o.program = program;
    o.named = {"--allow", list};
    e2e::Collector c(dir, o);
    EXPECT_FALSE(c.start());
    EXPECT_EQ(c.wait_exit(30), 255);
    EXPECT_EQ(c.err(), "allow list " + list + ": Is a directory\n");
  }
}

// A flood of spoofed refused sources (more than the limiter names in an
// interval) hides no later message of another kind, and the refusals beyond
// the named ones are told as one count at the interval's end.
TEST(MessageLimiter, FloodOfRefusedSourcesLeavesRoomForOtherMessages) {
  e2e::TempDir dir;
  e2e::CollectorOptions o;
  o.program = "qx_nf";
  o.named = {"--allow", dir.write("allow.conf", "127.0.0.1\n")};
  e2e::Collector c(dir, o);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  const std::vector<uint8_t> d = e2e::make_v5(records(1, 0x0A000001u), 1);
  constexpr int kFlood = 4096 + 300;
  for (int i = 0; i < kFlood; ++i) {
    c.send(d, "127.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    if (i % 500 == 499) {
      c.out();  // read what it printed, so that it never waits on a full pipe
      ASSERT_TRUE(c.wait_drained());
    }
  }
  std::vector<uint8_t> v9_in_classic(24, 0);
  v9_in_classic[1] = 9;
  c.send(v9_in_classic, "127.0.0.1");
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.err();
  EXPECT_EQ(count_of(c.out(), "The Cisco netflow version 9 is not supported.\n"), 1u);
  EXPECT_EQ(count_of(c.out(), "not in the allow list: datagrams from "), 4096u);
  EXPECT_EQ(count_of(c.out(), "not in the allow list: 300 more messages suppressed this interval, "
                              "beyond the 4096 sources named\n"),
            1u)
      << c.out().substr(c.out().size() > 2000 ? c.out().size() - 2000 : 0);
  EXPECT_TRUE(contains(c.out(), " not_allowed=" + std::to_string(kFlood) + " "));
  EXPECT_TRUE(contains(c.out(), " suppressed=300 "));
}

}  // namespace
