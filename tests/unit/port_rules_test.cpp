// Port rules: the reader's echo, messages and statuses, and the matching of
// both collectors.
#include <gtest/gtest.h>

#include <string>

#include "rules/network_rules.h"
#include "rules/port_rules.h"
#include "rules/rule_tables.h"
#include "tests/unit/rules_test_util.h"

#include "rules/rule_set.h"
#include "tests/support/rule_set.h"

// The rule set in force for the code under test.

namespace {

using rules_test::captured;
using rules_test::TempFiles;

// Packs four octets into one host-order address, first octet highest: ip(10, 0, 0, 5) gives
// 0x0A000005, the form sift_port and reduce_ports compare against a rule's range.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// Every test reads its rules into the shared g_rs, so the port table is emptied before and after
// each one; otherwise rules would carry over into the next test.
class PortRules : public testing::Test {
 protected:
  void SetUp() override { g_rs.ports = {}; }
  void TearDown() override { g_rs.ports = {}; }

  // Each call writes a new file (port1.conf, port2.conf, ...), reads it into g_rs and keeps the
  // printed output in out_. path_ keeps the name so messages that name the file can be compared.
  // Returns the reader's status.
  int load(const std::string& text) {
    path_ = files_.write("port" + std::to_string(++seq_) + ".conf", text);
    int st = 0;
    out_ = captured([&] { st = read_port_rules(g_rs, path_.c_str()); });
    return st;
  }

  // The returned port plus the three values sift_port reads and updates through pointers.
  struct Sift {
    uint32_t port;
    int oppo, this_done, opposite_done;
  };
  // Seeds oppo and both done flags, then hands sift_port their addresses, so a test can read back
  // each value it changed.
  Sift sift(uint32_t addr, char orig, int proto, int port, int oppo, int this_done = 0,
            int opposite_done = 0) {
    Sift s{0, oppo, this_done, opposite_done};
    s.port = sift_port(g_rs.ports, addr, orig, proto, port, &s.oppo, &s.this_done, &s.opposite_done);
    return s;
  }

  // The classic decoder's order for the two port steps (no network rules).
  void classic(uint32_t sip, uint32_t dip, uint32_t proto, uint32_t* sport, uint32_t* dport) {
    int sport_done = 0, dport_done = 0;
    // The source step may overwrite *dport through oppo, so the destination step is given the port
    // as received.
    const uint32_t tmpdport = *dport;
    int oppo = static_cast<int>(*dport);
    *sport = sift_port(g_rs.ports, sip, 'S', static_cast<int>(proto), static_cast<int>(*sport), &oppo,
                      &sport_done, &dport_done);
    *dport = static_cast<uint32_t>(oppo);
    // A source rule that settles the destination sets dport_done, and the destination rules are
    // then skipped. The first case of ClassicOption2OnTheOtherSide relies on this: otherwise the D
    // rule with value 9 would replace the negated port.
    if (dport_done == 0) {
      oppo = static_cast<int>(*sport);
      *dport = sift_port(g_rs.ports, dip, 'D', static_cast<int>(proto), static_cast<int>(tmpdport), &oppo,
                        &dport_done, &sport_done);
      *sport = static_cast<uint32_t>(oppo);
    }
  }

  TempFiles files_;
  std::string path_, out_;
  int seq_ = 0;
};

// The echo prints addresses in hex and the side letter in upper case. It pads every rule to eleven
// columns with zeros, so the eight-field last line gains a zero value.
TEST_F(PortRules, EchoesEveryRuleWithAllColumns) {
  ASSERT_EQ(0, load("# services\n"
                    "0.0.0.0 255.255.255.255 6 6 1024 65535 s 2 0\n"
                    "0.0.0.0 255.255.255.255 0 255 0 1023 A 0 0 5 0\n"
                    "10.0.0.0 10.255.255.255 17 17 0 65535 D 3 100\n"
                    "10.0.0.0 10.255.255.255 17 17 0 65535 D 1 0 5\n"
                    "1.2.3.4 1.2.3.4 -1 255 0 65535 A 0\n"));
  EXPECT_EQ(out_,
            "00000000 ffffffff 6 6 1024 65535 S 2 0 0 0\n"
            "00000000 ffffffff 0 255 0 1023 A 0 0 5 0\n"
            "0a000000 0affffff 17 17 0 65535 D 3 100 0 0\n"
            // the 10th field of a 10-field line is ignored
            "0a000000 0affffff 17 17 0 65535 D 1 0 0 0\n"
            "01020304 01020304 -1 255 0 65535 A 0 0 0 0\n");
  EXPECT_EQ(static_cast<int>(g_rs.ports.size()), 5);
}

TEST_F(PortRules, ShortAndBlankLinesAreReportedByNumber) {
  ASSERT_EQ(0, load("# c\n\n0.0.0.0 255.255.255.255 6 6 1024 65535 S\n"));
  EXPECT_EQ(out_, "In " + path_ + ", the line 2 contains insufficient(less than 8) fields\n" +
                      "In " + path_ + ", the line 3 contains insufficient(less than 8) fields\n");
  EXPECT_EQ(static_cast<int>(g_rs.ports.size()), 0);
}

TEST_F(PortRules, InvalidValuesEndTheReadAndKeepTheTable) {
  struct Case {
    std::string tail;
    int status;
    std::string message;  // with %P for the path
  };
  const Case cases[] = {
      {"3 1", 0, ""},
      {"3 0", 1, "%P:Your resetValue 0  in line 2 should be greater than 1\n"},
      {"3", 1, "%P:Your resetValue 0  in line 2 should be greater than 1\n"},
      {"3 x", 1, "%P:Your resetValue 0  in line 2 should be greater than 1\n"},
      {"1 0 3 0", 1, "%P:Your resetValue 0  in line 2 should be greater than 1\n"},
      {"1 0 3", 0, ""},  // 10 fields: option2 not read
      {"1 0 3 1", 0, ""},
      {"1 0 5 0", 0, ""},
      {"1 0 6 0", 1, "%P: Wrong Option2 value 6 in line 2\n"},
      {"1 0 -1 0", 1, "%P: Wrong Option2 value -1 in line 2\n"},
      {"1 0 6", 0, ""},
      {"3 0 6 0", 1, "%P:Your resetValue 0  in line 2 should be greater than 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    // A one-rule table with value 7 is loaded first, so a refused read can be seen to leave it in
    // place.
    ASSERT_EQ(0, load("0.0.0.0 255.255.255.255 0 255 0 65535 A 2 7\n"));
    EXPECT_EQ(load("# one\n0.0.0.0 255.255.255.255 6 6 0 65535 S " + c.tail + "\n"), c.status);
    if (c.status == 0) {
      EXPECT_EQ(static_cast<int>(g_rs.ports.size()), 1);
      EXPECT_EQ(qx_rules::port_rules(g_rs)[0].proto_lo, 6u);
    } else {
      std::string msg = c.message;
      msg.replace(msg.find("%P"), 2, path_);
      EXPECT_EQ(out_, msg);
      ASSERT_EQ(static_cast<int>(g_rs.ports.size()), 1);
      EXPECT_EQ(qx_rules::port_rules(g_rs)[0].value, 7u);
    }
  }
  int st = 0;
  // A missing file gives -1, prints its own message and also leaves the earlier table alone.
  const std::string missing = files_.path("absent.conf");
  std::string out = captured([&] { st = read_port_rules(g_rs, missing.c_str()); });
  EXPECT_EQ(st, -1);
  EXPECT_EQ(out, "The config file " + missing + " does NOT exist\n");
  EXPECT_EQ(static_cast<int>(g_rs.ports.size()), 1);
}

TEST_F(PortRules, KeepsTheFirst50000Rules) {
  std::string text;
  // One line more than kMaxRules; the message checks that the limit is 50000 and that the extra
  // line is named.
  for (int i = 0; i < qx_rules::kMaxRules + 1; ++i) text += "0.0.0.0 255.255.255.255 6 6 0 65535 S 1\n";
  ASSERT_EQ(0, load(text));
  EXPECT_EQ(static_cast<int>(g_rs.ports.size()), qx_rules::kMaxRules);
  const std::string msg = "In " + path_ + ", only the first 50000 rules are kept; the rules from "
                          "line 50001 on are ignored\n";
  ASSERT_GE(out_.size(), msg.size());
  EXPECT_EQ(out_.substr(out_.size() - msg.size()), msg);
}

TEST_F(PortRules, EmptyTableKeepsEveryPort) {
  ASSERT_EQ(0, load(""));
  Sift s = sift(ip(1, 2, 3, 4), 'S', 6, 1234, 80);
  EXPECT_EQ(s.port, 1234u);
  EXPECT_EQ(s.oppo, 80);
  uint32_t sp = 1, dp = 2;
  // With no rules, reduce_ports returns 0 and leaves both ports as given.
  EXPECT_EQ(reduce_ports(g_rs.ports, 0, 0, &sp, &dp, 6), 0);
  EXPECT_EQ(sp, 1u);
  EXPECT_EQ(dp, 2u);
}

TEST_F(PortRules, WorkedExamples) {
  ASSERT_EQ(0, load("0.0.0.0 255.255.255.255 6 6 1024 65535 S 2 0\n"
                    "0.0.0.0 255.255.255.255 0 255 0 1023 A 0 0 5 0\n"
                    "10.0.0.0 10.255.255.255 17 17 0 65535 D 3 100\n"));
  // TCP source ports from 1024 up become 0
  EXPECT_EQ(sift(ip(1, 1, 1, 1), 'S', 6, 40000, 443).port, 0u);
  // 1023 lies below rule 1's range, and rule 2 (ports 0..1023, option 0) keeps it.
  EXPECT_EQ(sift(ip(1, 1, 1, 1), 'S', 6, 1023, 5000).port, 1023u);
  // a service port is kept and the other side gets its negation
  uint32_t sp = 51000, dp = 80;
  // 51000 over UDP matches no source rule. Destination 80 matches rule 2: option 0 keeps it, and
  // option2 5 sets the source to its negation, 2^32 - 80 = 0xFFFFFFB0.
  classic(ip(1, 1, 1, 1), ip(2, 2, 2, 2), 17, &sp, &dp);
  EXPECT_EQ(sp, 0xFFFFFFB0u);
  EXPECT_EQ(dp, 80u);
  // UDP towards 10/8 rounded down to a multiple of 100
  Sift s = sift(ip(10, 1, 1, 1), 'D', 17, 5353, 0);
  EXPECT_EQ(s.port, 5300u);
  EXPECT_EQ(s.this_done, 1);
  EXPECT_EQ(sift(ip(11, 1, 1, 1), 'D', 17, 5353, 0).port, 5353u);
}

TEST_F(PortRules, ClassicOption2OnTheOtherSide) {
  ASSERT_EQ(0, load("0.0.0.0 255.255.255.255 6 6 80 80 S 0 0 5 0\n"
                    "0.0.0.0 255.255.255.255 6 6 443 443 D 0 0 4 0\n"
                    "0.0.0.0 255.255.255.255 6 6 0 65535 D 2 9\n"
                    "0.0.0.0 255.255.255.255 17 17 53 53 S 1 0 3 1000\n"
                    "0.0.0.0 255.255.255.255 17 17 0 65535 A 3 1\n"));
  // source rule with option2 5 on port 80: the destination's rules are skipped
  uint32_t sp = 80, dp = 50123;
  classic(0, 0, 6, &sp, &dp);
  EXPECT_EQ(sp, 80u);
  EXPECT_EQ(dp, 0xFFFFFFB0u);
  // no source rule; destination option2 4 on port 443 copies it to the source
  sp = 50123;
  dp = 443;
  // 50123 matches no source rule. 443 matches the second rule, whose option2 4 copies 443 to the
  // source.
  classic(0, 0, 6, &sp, &dp);
  EXPECT_EQ(sp, 443u);
  EXPECT_EQ(dp, 443u);
  // a destination rule without option2 leaves the source alone
  sp = 50123;
  dp = 8080;
  classic(0, 0, 6, &sp, &dp);
  EXPECT_EQ(sp, 50123u);
  EXPECT_EQ(dp, 9u);
  // option2 3 rounds the other port; option 1 takes the range start; step 1 keeps
  sp = 53;
  dp = 34567;
  // Source 53 takes its range start, 53. Option2 3 with value 1000 rounds 34567 to 34000.
  classic(0, 0, 17, &sp, &dp);
  EXPECT_EQ(sp, 53u);
  EXPECT_EQ(dp, 34000u);
  sp = 1234;
  dp = 5678;
  // Neither port matches the UDP source rule, and the A rule's option 3 with value 1 rounds each
  // port to itself.
  classic(0, 0, 17, &sp, &dp);
  EXPECT_EQ(sp, 1234u);
  EXPECT_EQ(dp, 5678u);
}

TEST_F(PortRules, ClassicOption2CopiesThePortAsReceived) {
  ASSERT_EQ(0, load("0.0.0.0 255.255.255.255 6 6 0 65535 S 2 7 4 0\n"
                    "0.0.0.0 255.255.255.255 6 6 0 65535 S 4 0 1 0\n"));
  // The first rule wins: option 2 gives 7, and option2 4 copies 5000, the port before the change,
  // to the other side, marking it done.
  Sift s = sift(0, 'S', 6, 5000, 80);
  EXPECT_EQ(s.port, 7u);
  EXPECT_EQ(s.oppo, 5000);
  EXPECT_EQ(s.opposite_done, 1);
}

TEST_F(PortRules, RulesMatchOnTheirSidesAddress) {
  ASSERT_EQ(0, load("10.0.0.5 10.0.0.9 6 6 0 65535 D 2 1\n"));
  EXPECT_EQ(sift(ip(10, 0, 0, 5), 'D', 6, 80, 0).port, 1u);
  EXPECT_EQ(sift(ip(10, 0, 0, 9), 'D', 6, 80, 0).port, 1u);
  EXPECT_EQ(sift(ip(10, 0, 0, 10), 'D', 6, 80, 0).port, 80u);
  EXPECT_EQ(sift(ip(10, 0, 0, 4), 'D', 6, 80, 0).port, 80u);
  // a negative port compares as a large unsigned number
  EXPECT_EQ(sift(ip(10, 0, 0, 5), 'D', 6, -1, 0).port, 0xFFFFFFFFu);
}

TEST_F(PortRules, V9BothSidesAtOnce) {
  ASSERT_EQ(0, load(
                   // 0: leading rule option 2 (0) with option2 4: both become 0
                   "10.0.0.0 10.255.255.255 6 6 0 65535 A 2 0 4 0\n"
                   // 1: option 3 then option2 5 negates the rounded port
                   "20.0.0.0 20.255.255.255 6 6 0 65535 S 3 100 5 0\n"
                   // 2: option2 1 takes the trailing rule's lowest port
                   "30.0.0.0 30.255.255.255 6 6 0 65535 S 0 0 1 0\n"
                   // 3: a trailing destination rule
                   "0.0.0.0 255.255.255.255 6 6 1000 1999 D 3 10\n"));
  uint32_t sp = 1234, dp = 80;
  // The leading A rule's option 2 with value 0 zeroes the source, and option2 4 copies that 0 to
  // the destination; a return of 1 reports a match.
  EXPECT_EQ(reduce_ports(g_rs.ports, ip(10, 1, 1, 1), ip(9, 9, 9, 9), &sp, &dp, 6), 1);
  EXPECT_EQ(sp, 0u);
  EXPECT_EQ(dp, 0u);
  sp = 5353;
  dp = 1555;
  // 5353 rounds to 5300 under option 3 with value 100, then option2 5 negates it into the
  // destination.
  reduce_ports(g_rs.ports, ip(20, 1, 1, 1), 0, &sp, &dp, 6);
  EXPECT_EQ(sp, 5300u);
  EXPECT_EQ(dp, 0u - 5300u);
  // option2 1: the trailing rule's lowest port, not its option
  sp = 4321;
  dp = 1555;
  // 1555 lies in the trailing rule's 1000..1999, so option2 1 gives 1000.
  reduce_ports(g_rs.ports, ip(30, 1, 1, 1), 0, &sp, &dp, 6);
  EXPECT_EQ(sp, 4321u);
  EXPECT_EQ(dp, 1000u);
  // option2 1 without a trailing rule keeps the other port
  sp = 4321;
  dp = 2555;
  reduce_ports(g_rs.ports, ip(30, 1, 1, 1), 0, &sp, &dp, 6);
  EXPECT_EQ(dp, 2555u);
  // only the destination matches: it leads
  sp = 4321;
  dp = 1555;
  // Only the D rule matches, so it leads: option 3 with value 10 rounds 1555 to 1550.
  reduce_ports(g_rs.ports, ip(40, 1, 1, 1), 0, &sp, &dp, 6);
  EXPECT_EQ(sp, 4321u);
  EXPECT_EQ(dp, 1550u);
  sp = 4321;
  dp = 2555;
  EXPECT_EQ(reduce_ports(g_rs.ports, ip(40, 1, 1, 1), 0, &sp, &dp, 6), 0);
}

TEST_F(PortRules, V9TrailingRuleAppliesItsOptionOnly) {
  ASSERT_EQ(0, load("0.0.0.0 255.255.255.255 6 6 80 80 D 0\n"
                    "0.0.0.0 255.255.255.255 6 6 0 65535 S 3 1000 2 7\n"));
  uint32_t sp = 45678, dp = 80;
  // The D rule on port 80 leads and keeps 80. The trailing S rule rounds 45678 to 45000 by its
  // option 3 with value 1000; its option2 2 is not applied.
  reduce_ports(g_rs.ports, 0, 0, &sp, &dp, 6);
  EXPECT_EQ(dp, 80u);
  EXPECT_EQ(sp, 45000u);
}

}  // namespace
