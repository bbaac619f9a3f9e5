// The IPv6 series under an operator's settings: the dump command runs for
// the .v6 file of an interval as for its IPv4 file, each run with its own
// table's counters; portconf6 reduces the ports of IPv6 records; a rule
// switch to a block with netwconf6 changes how IPv6 addresses are cut.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/ipv6_datagram.h"

namespace {

using e2e::read_file;

using e2e6::datagram;
using e2e6::hex32;
using e2e6::Rec;

// Inserts a line after the opening of rule block n of a configuration file.
std::string with_block_line(const e2e::TempDir& dir, const std::string& conf, int n,
                            const std::string& line) {
  std::string c = read_file(conf);
  const std::string open = "<rule " + std::to_string(n) + ">\n";
  const size_t at = c.find(open);
  EXPECT_NE(at, std::string::npos) << c;
  c.insert(at + open.size(), line + "\n");
  return dir.write("six.conf", c);
}

e2e::CollectorOptions series_options(const e2e::TempDir& dir, const std::string& conf) {
  e2e::CollectorOptions o;
  o.program = "quorix_nf";
  o.conf = conf;
  o.named = {"--prefix6=" + dir.file("six"), "--working-log6=" + dir.file("six.work")};
  return o;
}

// The fields of the TI lines of every .v6 file in the directory.
std::vector<std::map<std::string, std::string>> v6_transactions(const std::string& dir) {
  std::vector<std::map<std::string, std::string>> out;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("six_", 0) == 0 && n.size() > 3 && n.substr(n.size() - 3) == ".v6")
      files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files)
    for (const std::string& l : e2e::dump_lines(f))
      if (l.rfind("TI", 0) == 0) out.push_back(e2e6::fields(l));
  return out;
}

std::string hex(unsigned v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

Rec rec6(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport,
         uint8_t proto = 17) {
  Rec r{6, 0, 0, src, dst, sport, dport, 100};
  r.proto = proto;
  return r;
}

TEST(Ipv6Operator, DumpCommandRunsForBothFilesWithEachTablesCounters) {
  e2e::TempDir dir;
  std::filesystem::create_directory(dir.file("seen"));
  // Each run leaves its arguments and variables in seen/<pid>, whole once named.
  const std::string hook = dir.write(
      "hook.sh",
      "#!/bin/sh\n"
      "printf '%s %s %s %s %s %s %s\\n' \"$1\" \"$QX_EVENT_KIND\" \"$QX_FILE\" \"$QX_RECORDS\" "
      "\"$QX_KEPT\" \"$QX_TABLE_FULL\" \"$QX_ALLOCATION\" > \"$1/.t.$$\"\n"
      "mv \"$1/.t.$$\" \"$1/$$\"\n");
  chmod(hook.c_str(), 0755);
  e2e::CollectorOptions opts = series_options(dir, e2e::write_config(dir));
  opts.named.push_back("--hash-size6=3");  // most IPv6 keys find the table full
  opts.named.push_back("--dump-command=" + hook + " " + dir.file("seen"));
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  std::vector<Rec> recs;
  for (int i = 0; i < 12; ++i) {
    if (i % 2 == 0) {
      recs.push_back(Rec{4, 0x0A000001u + static_cast<uint32_t>(i), 0x0A640001u, "", "", 1000, 53, 100});
    } else {
      recs.push_back(rec6("2001:db8:" + std::to_string(i) + "::1", "2001:db8:ffff::53", 1000, 53));
    }
  }
  c.send(datagram(46, recs, 1));
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();

  std::smatch m;
  ASSERT_TRUE(std::regex_search(c.out(), m,
                                std::regex(" records=6 kept=6 .* ipv6_records=6 ipv6_kept=(\\d) "
                                           ".*file=(\\S+) file6=(\\S+)")))
      << c.out();
  const int kept6 = std::stoi(m[1]);
  EXPECT_LE(kept6, 3);
  const std::string file = m[2], file6 = m[3];
  ASSERT_NE(file6, "-");

  std::set<std::string> runs;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("seen")))
    if (e.path().filename().string()[0] != '.') runs.insert(read_file(e.path().string()));
  auto absolute = [](const std::string& p) { return std::filesystem::absolute(p).string(); };
  const std::string args = dir.file("seen") + " dump ";
  const std::set<std::string> want = {
      args + absolute(file) + " 6 6 0 0\n",
      args + absolute(file6) + " 6 " + std::to_string(kept6) + " " + std::to_string(6 - kept6) +
          " 0\n"};
  EXPECT_EQ(runs, want) << c.out();
}

TEST(Ipv6Operator, PortRules6ReduceTheIpv6Ports) {
  e2e::TempDir dir;
  // The servers' /48 keeps its ports and rounds its clients' to a step of
  // 1024; a client of the /32 keeps its high source port; any other source
  // port becomes 0.
  const std::string ports6 = dir.write(
      "ports6.conf",
      "# servers\n"
      "2001:db8:53::/48 0 255 0 65535 D 0 0 3 1024\n"
      "2001:db8::/32 0 255 1024 65535 S 0\n"
      "::/0 0 255 0 65535 S 2 0\n");
  const std::string conf =
      with_block_line(dir, e2e::write_config(dir), 1, "portconf6 " + ports6);
  e2e::Collector c(dir, series_options(dir, conf));
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  c.send(datagram(6,
                  {rec6("2001:db8:1::1", "2001:db8:53::35", 50001, 53),
                   rec6("2001:db8:2::1", "2001:db8:9::9", 40000, 80, 6),
                   rec6("2001:db9::1", "2001:db8:9::9", 40000, 80, 6)},
                  1));
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();
  // the rules are echoed as read
  EXPECT_NE(c.out().find("2001:db8:53::/48 0 255 0 65535 D 0 0 3 1024\n"), std::string::npos)
      << c.out();

  std::map<std::string, std::string> ports;  // source /64 -> "SP DP"
  for (auto& t : v6_transactions(dir.path())) ports[t["S6"]] = t["SP"] + " " + t["DP"];
  EXPECT_EQ(ports[hex32("2001:db8:1::", 64)], hex(49152) + " " + hex(53));
  EXPECT_EQ(ports[hex32("2001:db8:2::", 64)], hex(40000) + " " + hex(80));
  EXPECT_EQ(ports[hex32("2001:db9::", 64)], hex(0) + " " + hex(80));
  EXPECT_EQ(ports.size(), 3u);
}

// Every hour of the week has a band of 5 +- 1 new transactions per step, so
// 20 new keys in one step switch to the second rule block.
std::string tight_baseline() {
  std::string text = "#Day Hour Flag Entry Aver. Entry Devia. Entry Max Entry Min Bytes Aver. "
                     "Bytes Devia. Bytes Max Bytes Min\n";
  const double k = 60.0;  // one-second steps in a per-minute baseline
  for (int s = 0; s < 168; ++s) {
    char line[256];
    snprintf(line, sizeof line, "%d %2d %2d %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f\n", s / 24,
             s % 24, 1, 5 * k, 1 * k, 5 * k, 5 * k, 1e12, 1.0, 1e12, 1e12);
    text += line;
  }
  return text;
}

TEST(Ipv6Operator, RuleSwitchTakesTheNewBlocksIpv6Cut) {
  e2e::TempDir dir;
  dir.write("baseline.dat", tight_baseline());
  e2e::ConfigSpec cfg;
  cfg.common["alertToSecond"] = "true";
  cfg.common["entryUpperFold"] = "2";
  cfg.common["entryLowerFold"] = "10";
  cfg.common["downMoveMin"] = "1";
  cfg.common["upMoveMin"] = "1000000";
  cfg.common["validPoints"] = "0";
  cfg.rule_sets = {e2e::RuleSet{}, e2e::RuleSet{}};
  const std::string net6 = dir.write("net6.conf", "::/0 1 0 255 0 65535 A 3 32\n");
  const std::string conf = with_block_line(dir, e2e::write_config(dir, cfg), 2, "netwconf6 " + net6);
  e2e::CollectorOptions opts = series_options(dir, conf);
  opts.interval = 1;
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  const char* host = "2001:db8:1:2:3::1";
  const char* server = "2001:db8:ffff:1::53";

  uint32_t seq = 1;
  c.send(datagram(6, {rec6(host, server, 1000, 53)}, seq++));
  ASSERT_TRUE(c.wait_drained());
  ASSERT_TRUE(c.wait_for_output(" dump: datagrams=", 60)) << c.out();
  // 20 new IPv4 keys in one step: above the band
  std::vector<Rec> burst;
  for (uint32_t i = 0; i < 20; ++i) burst.push_back(Rec{4, 0x0A010201u + i, 0xC0A80101u, "", "", 1024, 80, 1000});
  c.send(datagram(4, burst, seq++));
  ASSERT_TRUE(c.wait_for_output("alert: kind=rule_switch", 60)) << c.out();
  c.send(datagram(6, {rec6(host, server, 1000, 53)}, seq++));
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();
  EXPECT_NE(c.out().find("rules_before=1 rules_after=2"), std::string::npos) << c.out();

  std::vector<std::string> keys;
  for (auto& t : v6_transactions(dir.path())) keys.push_back(t["S6"] + ">" + t["D6"]);
  const std::vector<std::string> want = {hex32(host, 64) + ">" + hex32(server, 64),
                                         hex32(host, 32) + ">" + hex32(server, 32)};
  EXPECT_EQ(keys, want) << c.out();
}

}  // namespace
