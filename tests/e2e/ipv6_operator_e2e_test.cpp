// The IPv6 series under an operator's settings: the dump command runs for
// the .v6 file of an interval as for its IPv4 file, each run with its own
// table's counters.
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

using e2e6::datagram;
using e2e6::Rec;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

e2e::CollectorOptions series_options(const e2e::TempDir& dir, const std::string& conf) {
  e2e::CollectorOptions o;
  o.program = "quorix_nf";
  o.conf = conf;
  o.named = {"--prefix6=" + dir.file("six"), "--working-log6=" + dir.file("six.work")};
  return o;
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
    if (e.path().filename().string()[0] != '.') runs.insert(read_text(e.path().string()));
  auto absolute = [](const std::string& p) { return std::filesystem::absolute(p).string(); };
  const std::string args = dir.file("seen") + " dump ";
  const std::set<std::string> want = {
      args + absolute(file) + " 6 6 0 0\n",
      args + absolute(file6) + " 6 " + std::to_string(kept6) + " " + std::to_string(6 - kept6) +
          " 0\n"};
  EXPECT_EQ(runs, want) << c.out();
}

}  // namespace
