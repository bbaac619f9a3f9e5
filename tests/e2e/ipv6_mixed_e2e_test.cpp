// Mixed exporters: one sends IPv4 only, one IPv6 only, one both families
// under one template (told apart by field 60). The IPv4 files are
// byte-identical with the IPv6 series off and on, also when the IPv6 table
// is full, and hold the same transactions as a run that gets the IPv4
// records alone. The clock stands still, so every run sees one time.
#include <gtest/gtest.h>

#include <dirent.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/ipv6_datagram.h"

namespace {

using e2e::read_file;

using e2e6::datagram;
using e2e6::Rec;

std::vector<Rec> records(int kind, int round, bool with6) {
  std::vector<Rec> out;
  for (int i = 0; i < 12; ++i) {
    const int family = kind == 46 ? (i % 2 == 0 ? 4 : 6) : kind;
    if (family == 6 && !with6) continue;
    Rec r{family, 0x0A000000u + static_cast<uint32_t>(i % 5), 0x0A640001u, "", "",
          static_cast<uint16_t>(1000 + i), 53, static_cast<uint32_t>(100 * (round + 1) + i)};
    r.v6src = "2001:db8:" + std::to_string(kind) + ":" + std::to_string(i) + "::1";
    r.v6dst = "2001:db8:ffff::53";
    out.push_back(r);
  }
  return out;
}

struct Outcome {
  std::map<std::string, std::string> files;  // IPv4 final name -> bytes
  std::vector<std::string> transactions;     // their TI lines
  std::string out;
};

// with6: the exporters send their IPv6 records; series: the IPv6 series on
// with this many IPv6 slots (0: off).
Outcome run(bool with6, int series) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.program = "quorix_nf";
  opts.conf = e2e::write_config(dir);
  opts.env["QX_FAKE_CLOCK"] = "1270000140";
  opts.named = {"--owner=" + std::to_string(getuid())};
  if (series > 0) {
    opts.named.push_back("--prefix6=" + dir.file("six"));
    opts.named.push_back("--working-log6=" + dir.file("six.work"));
    opts.named.push_back("--hash-size6=" + std::to_string(series));
  }
  e2e::Collector c(dir, opts);
  EXPECT_TRUE(c.start()) << c.out() << c.err();
  uint32_t seq[3] = {1, 1, 1};
  const int kinds[3] = {4, 6, 46};
  for (int round = 0; round < 3; ++round)
    for (int k = 0; k < 3; ++k) {
      // the IPv6-only exporter still sends its datagrams, empty of records
      // when the IPv6 records are left out, so the exporter lines agree
      c.send(datagram(kinds[k], records(kinds[k], round, with6), seq[k]++),
             "127.0.0." + std::to_string(2 + k));
      EXPECT_TRUE(c.wait_drained());
    }
  EXPECT_EQ(c.stop(), 0) << c.out() << c.err();
  EXPECT_EQ(c.err(), "");
  Outcome r;
  r.out = c.out();
  for (const std::string& f : c.final_logs()) {
    r.files[f.substr(f.rfind('/') + 1)] = read_file(f);
    for (const std::string& l : e2e::dump_lines(f))
      if (l.rfind("TI", 0) == 0) r.transactions.push_back(l);
  }
  return r;
}

TEST(Ipv6Mixed, Ipv4FilesDoNotChange) {
  const Outcome without6 = run(false, 0);
  const Outcome off = run(true, 0);
  const Outcome on = run(true, 10007);
  const Outcome full = run(true, 3);  // the IPv6 table refuses most keys
  ASSERT_FALSE(off.files.empty());
  EXPECT_EQ(off.files, on.files);
  EXPECT_EQ(off.files, full.files);
  EXPECT_EQ(without6.transactions, off.transactions);
  // 12 IPv4 records from the first exporter and 6 from the third, per round
  EXPECT_NE(off.out.find(" records=54 kept=54 "), std::string::npos) << off.out;
  EXPECT_NE(off.out.find(" ineligible_template=54 "), std::string::npos) << off.out;
  EXPECT_NE(on.out.find(" records=54 kept=54 "), std::string::npos) << on.out;
  EXPECT_NE(on.out.find(" ineligible_template=0 "), std::string::npos) << on.out;
  EXPECT_NE(on.out.find(" ipv6_records=54 ipv6_kept=54"), std::string::npos) << on.out;
  // a full IPv6 table drops IPv6 records only
  EXPECT_NE(full.out.find(" records=54 kept=54 table_full=0 "), std::string::npos) << full.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(full.out, m, std::regex(" ipv6_records=54 ipv6_kept=(\\d+)")))
      << full.out;
  EXPECT_LT(std::stoi(m[1]), 54);
}

}  // namespace
