// The IPv6 pieces below the collector: prefix cuts, the IPv6 rules, the
// IPv6 transaction table (a full one refuses IPv6 keys only) and the .v6
// transaction line with its reading back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/addr6.h"
#include "format/dump_reader.h"
#include "rules/port_rules.h"
#include "rules/rules6_files.h"
#include "output/transaction_line.h"
#include "table/transaction_table.h"

namespace {

using qx::Addr6;

Addr6 A(const char* s) {
  Addr6 a;
  EXPECT_TRUE(Addr6::parse(s, &a)) << s;
  return a;
}

TEST(Addr6, CutsAndPrefixes) {
  const Addr6 a = A("2001:db8:1:2:3:4:5:7");
  struct {
    unsigned len;
    const char* want;
  } cases[] = {{0, "::"},
               {60, "2001:db8:1::"},
               {64, "2001:db8:1:2::"},
               {127, "2001:db8:1:2:3:4:5:6"},
               {128, "2001:db8:1:2:3:4:5:7"}};
  for (const auto& k : cases) EXPECT_EQ(a.cut(k.len).str(), k.want) << k.len;
  EXPECT_EQ(A("2001:db8::").last(32).str(), "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
  Addr6 p;
  unsigned len = 0;
  EXPECT_TRUE(qx::parse_prefix6("2001:db8::1/32", &p, &len));
  EXPECT_EQ(p.str(), "2001:db8::");
  EXPECT_EQ(len, 32u);
  for (const char* bad : {"2001:db8::/129", "2001:db8::/", "10.0.0.1/8", "/64", "::/6x"})
    EXPECT_FALSE(qx::parse_prefix6(bad, &p, &len)) << bad;
  char hex[32];
  a.hex32(hex);
  Addr6 back;
  ASSERT_TRUE(Addr6::from_hex32(hex, 32, &back));
  EXPECT_EQ(back, a);
}

std::string write_file(const std::string& text) {
  char path[] = "/tmp/qx_rules6_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

FlowRecord6 rec(const char* s, const char* d, uint32_t sp, uint32_t dp, uint32_t proto = 6) {
  FlowRecord6 r{};
  r.source = A(s);
  r.dest = A(d);
  r.sourceport = sp;
  r.destport = dp;
  r.proto = proto;
  return r;
}

TEST(Rules6, NetworkRulesLeadAndDefaultCut) {
  RuleSet6 r6;
  const std::string f = write_file(
      "# servers kept whole, their clients cut to /48\n"
      "2001:db8:53::/48 1 0 255 0 65535 D 3 128 3 48\n"
      "2001:db8:aa::/48 2 0 255 0 65535 S 2 2001:db8::1\n");
  ASSERT_EQ(read_network6_rules(r6, f.c_str()), 0);
  unlink(f.c_str());
  ASSERT_EQ(r6.net.size(), 2u);

  // destination rule leads; its option2 cuts the source to /48
  FlowRecord6 a = rec("2001:db8:99:1::5", "2001:db8:53::35", 1000, 53);
  sift6(r6, a);
  EXPECT_EQ(a.dest.str(), "2001:db8:53::35");
  EXPECT_EQ(a.source.str(), "2001:db8:99::");
  // option 2 replaces the address; the undecided side gets /64
  FlowRecord6 b = rec("2001:db8:aa:5::9", "2001:db8:7:8:9::1", 1, 2);
  sift6(r6, b);
  EXPECT_EQ(b.source.str(), "2001:db8::1");
  EXPECT_EQ(b.dest.str(), "2001:db8:7:8::");
  // no rule at all: both sides /64
  RuleSet6 none;
  FlowRecord6 c = rec("2001:db8::1:2:3:4", "2001:db8:0:1::1", 1, 2);
  sift6(none, c);
  EXPECT_EQ(c.source.str(), "2001:db8::");
  EXPECT_EQ(c.dest.str(), "2001:db8:0:1::");
}

TEST(Rules6, RefusedLines) {
  for (const char* bad : {"2001:db8::/200 0 0 255 0 65535 A 0\n",
                          "::/0 0 0 255 0 65535 A 3 129\n", "::/0 0 0 255 0 65535 A 2 10.0.0.1\n"}) {
    RuleSet6 r6;
    const std::string f = write_file(bad);
    EXPECT_EQ(read_network6_rules(r6, f.c_str()), 1) << bad;
    unlink(f.c_str());
  }
  RuleSet6 r6;
  EXPECT_EQ(read_network6_rules(r6, "/nonexistent/net6.conf"), -1);
  const std::string f = write_file("::/0 0 255 0 65535 A 3 0\n");  // step 0
  EXPECT_EQ(read_port6_rules(r6, f.c_str()), 1);
  unlink(f.c_str());
}

// Both IPv6 files go through the line loop the IPv4 files use: comments and
// blank lines pass unremarked, short lines are named by number, each rule
// is echoed, and a refused rule leaves the rules in force.
TEST(Rules6, LinesEchoesAndShortLines) {
  struct Case {
    bool ports;
    const char* text;
    const char* out;
  } cases[] = {
      {false,
       "# c\n\n2001:db8::/32 1 0 255 0 65535\n2001:db8::/32 7 6 6 80 80 S 3 48 2 ::1\n",
       "In %s, the line 3 contains insufficient(less than 8) fields\n"
       "2001:db8::/32 7 6 6 80 80 S 3 48 2 ::1\n"},
      {true, "# c\n\n::/0 0 255 0 65535\n2001:db8::/32 6 6 1024 65535 S 3 1024 4 0\n",
       "In %s, the line 3 contains insufficient(less than 7) fields\n"
       "2001:db8::/32 6 6 1024 65535 S 3 1024 4 0\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    RuleSet6 r6;
    const std::string f = write_file(k.text);
    testing::internal::CaptureStdout();
    const int st = k.ports ? read_port6_rules(r6, f.c_str()) : read_network6_rules(r6, f.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st, 0);
    char want[512];
    snprintf(want, sizeof want, k.out, f.c_str());
    EXPECT_EQ(out, want);
    EXPECT_EQ(k.ports ? r6.ports.size() : r6.net.size(), 1u);

    // a refused rule after a good one: the rules read before stay
    const std::string bad = write_file(k.ports ? "::/0 0 255 0 65535 A 3 0\n"
                                               : "::/0 0 0 255 0 65535 A 3 129\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(k.ports ? read_port6_rules(r6, bad.c_str()) : read_network6_rules(r6, bad.c_str()), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(k.ports ? r6.ports.size() : r6.net.size(), 1u);
    unlink(f.c_str());
    unlink(bad.c_str());
  }
}

TEST(Rules6, PortRulesByPrefixAndFromIpv4) {
  RuleSet6 r6;
  // high ports of the clients' /32 rounded down to 1024, nested prefix first
  const std::string f = write_file(
      "2001:db8:1::/48 0 255 0 65535 S 0\n"
      "2001:db8::/32 0 255 1024 65535 S 3 1024\n");
  ASSERT_EQ(read_port6_rules(r6, f.c_str()), 0);
  unlink(f.c_str());
  FlowRecord6 a = rec("2001:db8:2::1", "2001:db9::1", 50000, 80);
  sift6(r6, a);
  EXPECT_EQ(a.sourceport, 49152u);
  FlowRecord6 b = rec("2001:db8:1::1", "2001:db9::1", 50000, 80);
  sift6(r6, b);  // the /48 rule stands first and keeps the port
  EXPECT_EQ(b.sourceport, 50000u);
  FlowRecord6 c = rec("2001:db9::1", "2001:db8:2::1", 50000, 80);
  sift6(r6, c);  // outside both prefixes
  EXPECT_EQ(c.sourceport, 50000u);

  // without portconf6: only the IPv4 rules for every address apply
  RuleSet v4;
  std::vector<qx_rules::PortRule> rules(2);
  rules[0] = {0x0A000000, 0x0AFFFFFF, 0, 255, 0, 65535, 'S', 1, 0, 0, 0};  // 10/8: not for IPv6
  rules[1] = {0, 0xFFFFFFFF, 0, 255, 1024, 65535, 'A', 2, 0, 0, 0};      // every address
  v4.ports.install(rules);
  RuleSet6 d;
  ports6_from_ipv4(d, v4);
  FlowRecord6 e = rec("2001:db8::1", "2001:db8::2", 50000, 443);
  sift6(d, e);
  EXPECT_EQ(e.sourceport, 0u);
  EXPECT_EQ(e.destport, 443u);
}

TEST(Ipv6Table, FullTableDropsIpv6OnlyAndLineReadsBack) {
  TransactionTable6 t6;
  ASSERT_TRUE(t6.create(4));
  TransactionTable t4;
  ASSERT_TRUE(t4.create(4));
  TrafficCounters c;
  for (uint32_t i = 0; i < 10; ++i) {
    FlowRecord6 r = rec("2001:db8::1", "2001:db8::2", i, 80);
    r.bytecount = 100;
    r.pktcount = 1;
    t6.save(r, 3600, c);
  }
  EXPECT_EQ(t6.stored(), 4u);
  EXPECT_EQ(t6.stats.dropped_no_slot, 6u);
  FlowRecord r4{};
  r4.source = 1;
  r4.bytecount = 5;
  t4.save(r4, 3600, c);
  EXPECT_EQ(t4.stored(), 1u);
  EXPECT_EQ(t4.stats.dropped_no_slot, 0u);

  FlowRecord6 r = rec("2001:db8::1", "fe80::2", 0x1234, 0x50, 17);
  r.gmt_start = 0x6B000000;
  r.gmt_end = 0x6B000003;
  r.bytecount = 1500;
  r.pktcount = 3;
  r.flowcount = 1;
  char line[kDumpWriteLineMax + 1];
  const size_t n = format_transaction6_line(&r, line);
  EXPECT_EQ(std::string(line, n),
            "TI6B000000|BY1500|PK3|FL1|S620010DB8000000000000000000000001|"
            "D6FE800000000000000000000000000002|SP1234|DP50|PR11|MI0|MO0|TS0|AS0|AD0|DU3");
  DumpLine dl;
  ASSERT_TRUE(parse_dump_line(std::string_view(line, n), &dl));
  EXPECT_EQ(dl.kind, DumpLineKind::transaction6);
  // an address of the wrong length is no IPv6 line
  std::string bad(line, n);
  bad.erase(bad.find("|D6") - 1, 1);
  EXPECT_FALSE(parse_dump_line(bad));
}

}  // namespace
