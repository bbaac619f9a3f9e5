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

#include "base/addr6.h"
#include "tests/e2e/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put6(Bytes& b, const char* text) {
  qx::Addr6 a;
  EXPECT_TRUE(qx::Addr6::parse(text, &a));
  b.insert(b.end(), a.b, a.b + 16);
}

struct Rec {
  int family;  // 4 or 6
  uint32_t v4src, v4dst;
  std::string v6src, v6dst;
  uint16_t sport, dport;
  uint32_t bytes;
};

// Template fields per kind: 4 = IPv4 only, 6 = IPv6 only, 46 = both with 60.
std::vector<std::pair<int, int>> layout(int kind) {
  std::vector<std::pair<int, int>> f;
  if (kind == 46) f.push_back({60, 1});
  if (kind != 6) f.insert(f.end(), {{8, 4}, {12, 4}});
  if (kind != 4) f.insert(f.end(), {{27, 16}, {28, 16}});
  f.insert(f.end(), {{7, 2}, {11, 2}, {4, 1}, {5, 1}, {1, 4}, {2, 4}, {10, 2}, {14, 2}});
  return f;
}

Bytes datagram(int kind, const std::vector<Rec>& recs, uint32_t seq) {
  const uint16_t id = static_cast<uint16_t>(256 + kind);
  const auto f = layout(kind);
  Bytes t;
  put(t, 0, 2);
  put(t, 4 + 4 + 4 * f.size(), 2);
  put(t, id, 2);
  put(t, f.size(), 2);
  for (auto [type, len] : f) {
    put(t, type, 2);
    put(t, len, 2);
  }
  Bytes d;
  for (const Rec& r : recs) {
    for (auto [type, len] : f) {
      switch (type) {
        case 60: put(d, r.family, 1); break;
        case 8: put(d, r.family == 4 ? r.v4src : 0, 4); break;
        case 12: put(d, r.family == 4 ? r.v4dst : 0, 4); break;
        case 27: put6(d, r.family == 6 ? r.v6src.c_str() : "::"); break;
        case 28: put6(d, r.family == 6 ? r.v6dst.c_str() : "::"); break;
        case 7: put(d, r.sport, 2); break;
        case 11: put(d, r.dport, 2); break;
        case 4: put(d, 17, 1); break;
        case 1: put(d, r.bytes, 4); break;
        case 2: put(d, 1, 4); break;
        default: put(d, 0, len); break;
      }
    }
  }
  Bytes b;
  put(b, 9, 2);
  put(b, recs.size() + 1, 2);
  put(b, 1000, 4);
  put(b, 1270000140, 4);
  put(b, seq, 4);
  put(b, 0, 4);
  b.insert(b.end(), t.begin(), t.end());
  put(b, id, 2);
  put(b, 4 + d.size(), 2);
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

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

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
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
    r.files[f.substr(f.rfind('/') + 1)] = read_all(f);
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
