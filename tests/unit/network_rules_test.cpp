// Network rules: the reader's echo, messages and statuses, and the matching
// of both collectors.
#include <gtest/gtest.h>

#include <string>

#include "rules/network_rules.h"
#include "rules/rule_tables.h"
#include "tests/unit/rules_test_util.h"

#include "rules/rule_set.h"
#include "tests/support/rule_set.h"

// The rule set in force for the code under test.

namespace {

using rules_test::captured;
using rules_test::TempFiles;

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

class NetworkRules : public testing::Test {
 protected:
  void SetUp() override { g_rs.net = {}; }
  void TearDown() override { g_rs.net = {}; }

  // Loads rule text; returns the status, output in out_.
  int load(const std::string& text) {
    path_ = files_.write("net" + std::to_string(++seq_) + ".conf", text);
    int st = 0;
    out_ = captured([&] { st = read_network_rules(g_rs, path_.c_str()); });
    return st;
  }

  struct Sift {
    uint32_t ip, oppo;
    int this_done, opposite_done;
  };
  // One classic side, with fresh or given done flags.
  Sift sift(uint32_t addr, char orig, int proto, uint32_t port, uint32_t oppo, int this_done = 0,
            int opposite_done = 0) {
    Sift s{0, oppo, this_done, opposite_done};
    s.ip = sift_address(g_rs.net, addr, orig, proto, port, &s.oppo, &s.this_done, &s.opposite_done);
    return s;
  }

  TempFiles files_;
  std::string path_, out_;
  int seq_ = 0;
};

TEST_F(NetworkRules, EchoesEachRuleByItsFieldCount) {
  ASSERT_EQ(0, load("# example rules\n"
                    "10.0.0.0 7 10.255.255.255 0 255 0 65535 S 3 16\n"
                    "192.168.0.0\t1\t192.168.255.255 6 6 80 80 a 1\n"
                    "10.0.0.0 1 10.255.255.255 0 255 0 65535 S 0 0 2 0.0.0.0\n"
                    "10.0.0.0 1 10.255.255.255 0 255 0 65535 d 1 0 3\n"
                    "1.2.3.4 -1 1.2.3.4 0 255 0 65535 A 2 192.168.1.1 2 10.0.0.1\n"));
  EXPECT_EQ(out_,
            "0a000000 0affffff 7 0 255 0 65535 S 3 16\n"
            "c0a80000 c0a8ffff 1 6 6 80 80 A 1\n"
            "0a000000 0affffff 1 0 255 0 65535 S 0 0 2 0\n"
            // the 11th field of an 11-field line is ignored
            "0a000000 0affffff 1 0 255 0 65535 D 1 0 0\n"
            // addresses in decimal places print as signed numbers
            "01020304 01020304 -1 0 255 0 65535 A 2 -1062731519 2 167772161\n");
  EXPECT_EQ(static_cast<int>(g_rs.net.size()), 5);
  const auto& r = qx_rules::network_rules(g_rs);
  EXPECT_EQ(r[3].option2, 0u);
  EXPECT_EQ(r[4].value, ip(192, 168, 1, 1));
  EXPECT_EQ(r[4].value2, ip(10, 0, 0, 1));
}

TEST_F(NetworkRules, ShortAndBlankLinesAreReportedAndSkipped) {
  ASSERT_EQ(0, load("\n"
                    "10.0.0.0 1 10.255.255.255 0 255 0 65535\n"
                    "10.0.0.0 1 10.255.255.255 0 255 0 65535 S 1\n"));
  EXPECT_EQ(out_, "In " + path_ + ", the line \n contains insufficient(less than 9) fields\n" +
                      "In " + path_ +
                      ", the line 10.0.0.0 1 10.255.255.255 0 255 0 65535\n contains "
                      "insufficient(less than 9) fields\n" +
                      "0a000000 0affffff 1 0 255 0 65535 S 1\n");
  EXPECT_EQ(static_cast<int>(g_rs.net.size()), 1);
}

TEST_F(NetworkRules, MissingFileKeepsTheTableInForce) {
  ASSERT_EQ(0, load("10.0.0.0 1 10.255.255.255 0 255 0 65535 A 3 8\n"));
  int st = 0;
  const std::string missing = files_.path("absent.conf");
  std::string out = captured([&] { st = read_network_rules(g_rs, missing.c_str()); });
  EXPECT_EQ(st, -1);
  EXPECT_EQ(out, "The config file " + missing + " does NOT exist\n");
  EXPECT_EQ(static_cast<int>(g_rs.net.size()), 1);
  EXPECT_EQ(sift(ip(10, 9, 8, 7), 'S', 6, 80, 0).ip, ip(10, 0, 0, 0));
}

struct ResetCase {
  std::string tail;  // fields from the option on
  int status;
  std::string shown;  // the value named in the message
};

TEST_F(NetworkRules, PrefixLengthsAreChecked) {
  const ResetCase cases[] = {
      {"3 0", 0, ""},         {"3 8", 0, ""},          {"3 32", 0, ""},
      {"3 12", 1, "12"},      {"3 40", 1, "40"},       {"3 +8", 1, "+8"},
      {"3 -8", 1, "-8"},      {"3 x", 1, "x"},         {"3 4294967304", 1, "4294967304"},
      {"1 12", 0, ""},        {"2 12", 0, ""},         {"0 0 3 24", 0, ""},
      {"0 0 3 20", 1, "20"},  {"0 0 1 20", 0, ""},     {"4 0 3 +16", 1, "+16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    // A good table is in force; a refused file must not touch it.
    ASSERT_EQ(0, load("0.0.0.0 1 255.255.255.255 0 255 0 65535 A 2 1.1.1.1\n"));
    const int st = load("# line 1\n1.0.0.0 1 1.255.255.255 0 255 0 65535 S " + c.tail + "\n");
    EXPECT_EQ(st, c.status);
    if (c.status == 0) {
      EXPECT_EQ(static_cast<int>(g_rs.net.size()), 1);
      EXPECT_EQ(out_.find("ResetValue"), std::string::npos);
    } else {
      EXPECT_EQ(out_, "In " + path_ + " line 2, you should change your ResetValue=" + c.shown +
                          " to one of 0,8,16,24,32\n");
      ASSERT_EQ(static_cast<int>(g_rs.net.size()), 1);
      EXPECT_EQ(qx_rules::network_rules(g_rs)[0].value, ip(1, 1, 1, 1));
    }
  }
}

TEST_F(NetworkRules, OverLongLinesAndFieldsReadAsDescribed) {
  // A line of more than 255 characters is ignored whole; its rest is never
  // read as a further line.
  const std::string rule = "10.0.0.0 1 10.255.255.255 0 255 0 65535 S 1";
  ASSERT_EQ(0, load(rule + std::string(300 - rule.size(), ' ') + "x\n" +
                    std::string(700, 'z') + "\n" + rule + "\n"));
  EXPECT_EQ(static_cast<int>(g_rs.net.size()), 1);
  EXPECT_EQ(out_, "In " + path_ + ", line 1 is longer than 255 characters and is ignored.\n" +
                      "In " + path_ + ", line 2 is longer than 255 characters and is ignored.\n" +
                      "0a000000 0affffff 1 0 255 0 65535 S 1\n");
  // fields beyond 31 characters are cut
  ASSERT_EQ(0, load("10.0.0.0 1 10.255.255.255 0 255 0 65535 S 2 " + std::string(28, '0') +
                    "1.2.3.4\n"));
  EXPECT_EQ(qx_rules::network_rules(g_rs)[0].value, ip(1, 2, 0, 0) >> 16);
}

TEST_F(NetworkRules, KeepsTheFirst50000Rules) {
  std::string text = "# many rules\n";
  for (int i = 0; i < qx_rules::kMaxRules + 2; ++i)
    text += "10.0.0.0 " + std::to_string(i) + " 10.255.255.255 0 255 0 65535 S 1\n";
  ASSERT_EQ(0, load(text));
  EXPECT_EQ(static_cast<int>(g_rs.net.size()), qx_rules::kMaxRules);
  const std::string msg = "In " + path_ + ", only the first 50000 rules are kept; the rules from "
                          "line 50002 on are ignored\n";
  EXPECT_EQ(out_.size() - out_.rfind(msg), msg.size()) << out_.substr(out_.size() - 200);
}

TEST_F(NetworkRules, EmptyTableKeepsEverything) {
  ASSERT_EQ(0, load("# nothing but a comment\n"));
  EXPECT_EQ(static_cast<int>(g_rs.net.size()), 0);
  Sift s = sift(ip(10, 1, 2, 3), 'S', 6, 80, ip(1, 1, 1, 1));
  EXPECT_EQ(s.ip, ip(10, 1, 2, 3));
  EXPECT_EQ(s.oppo, ip(1, 1, 1, 1));
  EXPECT_EQ(s.this_done, 0);
  uint32_t a = 5, b = 6;
  EXPECT_EQ(reduce_addresses(g_rs.net, &a, &b, 1, 2, 6), 0);
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 6u);
}

TEST_F(NetworkRules, WorkedExamplesClassic) {
  ASSERT_EQ(0, load("10.0.0.0 7 10.255.255.255 0 255 0 65535 S 3 16\n"
                    "192.168.0.0 1 192.168.255.255 6 6 80 80 A 1\n"));
  // source in 10/8 is cut to /16; the destination is not touched
  Sift s = sift(ip(10, 1, 2, 3), 'S', 17, 53, ip(8, 8, 8, 8));
  EXPECT_EQ(s.ip, ip(10, 1, 0, 0));
  EXPECT_EQ(s.this_done, 1);
  EXPECT_EQ(s.oppo, ip(8, 8, 8, 8));
  EXPECT_EQ(s.opposite_done, 0);
  // the rule is for sources only
  EXPECT_EQ(sift(ip(10, 1, 2, 3), 'D', 17, 53, 0).ip, ip(10, 1, 2, 3));
  // TCP port 80 in 192.168/16 on either side becomes the range start
  EXPECT_EQ(sift(ip(192, 168, 7, 9), 'S', 6, 80, 0).ip, ip(192, 168, 0, 0));
  EXPECT_EQ(sift(ip(192, 168, 7, 9), 'D', 6, 80, 0).ip, ip(192, 168, 0, 0));
  EXPECT_EQ(sift(ip(192, 168, 7, 9), 'D', 17, 80, 0).ip, ip(192, 168, 7, 9));
  EXPECT_EQ(sift(ip(192, 168, 7, 9), 'D', 6, 81, 0).ip, ip(192, 168, 7, 9));

  // option 0 with option2 2: source kept, destination set and done
  ASSERT_EQ(0, load("10.0.0.0 1 10.255.255.255 0 255 0 65535 S 0 0 2 0.0.0.0\n"
                    "0.0.0.0 1 255.255.255.255 0 255 0 65535 D 1\n"));
  s = sift(ip(10, 1, 2, 3), 'S', 6, 1000, ip(9, 9, 9, 9));
  EXPECT_EQ(s.ip, ip(10, 1, 2, 3));
  EXPECT_EQ(s.this_done, 0);
  EXPECT_EQ(s.oppo, 0u);
  EXPECT_EQ(s.opposite_done, 1);
}

TEST_F(NetworkRules, OptionsWithoutResetValue) {
  ASSERT_EQ(0, load("10.0.0.0 1 10.255.255.255 0 255 0 65535 S 3\n"
                    "11.0.0.0 1 11.255.255.255 0 255 0 65535 S 2\n"
                    "12.0.0.0 1 12.255.255.255 0 255 0 65535 S 1 12\n"));
  EXPECT_EQ(sift(ip(10, 1, 2, 3), 'S', 6, 1, 0).ip, 0u);
  EXPECT_EQ(sift(ip(11, 1, 2, 3), 'S', 6, 1, 0).ip, 0u);
  EXPECT_EQ(sift(ip(12, 1, 2, 3), 'S', 6, 1, 0).ip, ip(12, 0, 0, 0));
}

TEST_F(NetworkRules, SideLettersAndOverlaps) {
  ASSERT_EQ(0, load("10.0.0.0 1 10.255.255.255 0 255 0 65535 x 1\n"
                    "10.0.0.0 1 10.255.255.255 0 255 0 65535 s 3 24\n"
                    "10.0.0.0 1 10.255.255.255 0 255 0 65535 S 3 8\n"));
  // the unknown side never matches, the lower-case s does, the first decides
  EXPECT_EQ(sift(ip(10, 1, 2, 3), 'S', 6, 1, 0).ip, ip(10, 1, 2, 0));
  EXPECT_EQ(sift(ip(10, 1, 2, 3), 'D', 6, 1, 0).ip, ip(10, 1, 2, 3));
}

TEST_F(NetworkRules, ClassicPassThroughOptionLendsItsOption2) {
  ASSERT_EQ(0, load("10.0.0.0 1 10.255.255.255 0 255 0 65535 S 4 0 2 1.2.3.4\n"
                    "10.1.0.0 1 10.1.255.255 0 255 0 65535 S 3 16 2 5.6.7.8\n"));
  // the destination takes the first option2; the next source rule decides
  Sift s = sift(ip(10, 1, 2, 3), 'S', 6, 1, ip(9, 9, 9, 9));
  EXPECT_EQ(s.oppo, ip(1, 2, 3, 4));
  EXPECT_EQ(s.opposite_done, 1);
  EXPECT_EQ(s.ip, ip(10, 1, 0, 0));
  EXPECT_EQ(s.this_done, 1);
  // no later source rule: kept, not done (even if it came in done)
  s = sift(ip(10, 2, 2, 3), 'S', 6, 1, ip(9, 9, 9, 9), 1, 0);
  EXPECT_EQ(s.ip, ip(10, 2, 2, 3));
  EXPECT_EQ(s.this_done, 0);
  EXPECT_EQ(s.oppo, ip(1, 2, 3, 4));
  // an opposite side already done is left alone
  s = sift(ip(10, 1, 2, 3), 'S', 6, 1, ip(9, 9, 9, 9), 0, 1);
  EXPECT_EQ(s.oppo, ip(9, 9, 9, 9));
  EXPECT_EQ(s.ip, ip(10, 1, 0, 0));
}

TEST_F(NetworkRules, ClassicDestinationOption2ReachesAnUndecidedSource) {
  ASSERT_EQ(0, load("10.0.0.0 1 10.255.255.255 0 255 0 65535 S 0\n"
                    "20.0.0.0 1 20.255.255.255 0 255 0 65535 D 3 8 1 0\n"
                    "30.0.0.0 1 30.255.255.255 0 255 0 65535 D 3 8 3 24\n"));
  // the decoder's order: source first, then the destination with the flags
  uint32_t src = ip(10, 1, 2, 3), dst = ip(20, 4, 5, 6);
  int src_done = 0, dst_done = 0;
  src = sift_address(g_rs.net, src, 'S', 6, 1, &dst, &src_done, &dst_done);
  ASSERT_EQ(dst_done, 0);
  dst = sift_address(g_rs.net, dst, 'D', 6, 2, &src, &dst_done, &src_done);
  EXPECT_EQ(src, ip(20, 0, 0, 0));  // the destination rule's low address
  EXPECT_EQ(dst, ip(20, 0, 0, 0));
  EXPECT_EQ(src_done, 1);
  // option2 3 masks the opposite address
  Sift s = sift(ip(30, 1, 1, 1), 'D', 6, 2, ip(10, 1, 2, 3));
  EXPECT_EQ(s.oppo, ip(10, 1, 2, 0));
  EXPECT_EQ(s.ip, ip(30, 0, 0, 0));
}

TEST_F(NetworkRules, RangesAreInclusiveOnEveryColumn) {
  ASSERT_EQ(0, load("10.0.0.5 1 10.0.0.9 6 17 100 200 A 2 1.1.1.1\n"));
  for (uint32_t a : {ip(10, 0, 0, 5), ip(10, 0, 0, 9)})
    for (int proto : {6, 17})
      for (uint32_t port : {100u, 200u}) EXPECT_EQ(sift(a, 'S', proto, port, 0).ip, ip(1, 1, 1, 1));
  EXPECT_EQ(sift(ip(10, 0, 0, 4), 'S', 6, 100, 0).ip, ip(10, 0, 0, 4));
  EXPECT_EQ(sift(ip(10, 0, 0, 10), 'S', 6, 100, 0).ip, ip(10, 0, 0, 10));
  EXPECT_EQ(sift(ip(10, 0, 0, 5), 'S', 5, 100, 0).ip, ip(10, 0, 0, 5));
  EXPECT_EQ(sift(ip(10, 0, 0, 5), 'S', 18, 100, 0).ip, ip(10, 0, 0, 5));
  EXPECT_EQ(sift(ip(10, 0, 0, 5), 'S', 6, 99, 0).ip, ip(10, 0, 0, 5));
  EXPECT_EQ(sift(ip(10, 0, 0, 5), 'S', 6, 201, 0).ip, ip(10, 0, 0, 5));
  // a negative protocol compares as a large unsigned number
  EXPECT_EQ(sift(ip(10, 0, 0, 5), 'S', -1, 100, 0).ip, ip(10, 0, 0, 5));
}

TEST_F(NetworkRules, V9LeadingRuleAndTrailingRule) {
  ASSERT_EQ(0, load(
                   // 0: destination rule first in the file
                   "20.0.0.0 1 20.255.255.255 0 255 0 65535 D 3 16 2 7.7.7.7\n"
                   // 1: source rule whose option2 must not apply when it trails
                   "10.0.0.0 1 10.255.255.255 0 255 0 65535 S 3 8 2 9.9.9.9\n"
                   // 2: source rule with option2 1
                   "40.0.0.0 1 40.255.255.255 0 255 0 65535 S 0 0 1 0\n"
                   // 3: a destination rule without option2
                   "30.0.0.0 1 30.255.255.255 0 255 0 65535 D 3 24\n"));
  // destination leads: its option2 sets the source, whose own rule is skipped
  uint32_t src = ip(10, 1, 2, 3), dst = ip(20, 1, 2, 3);
  EXPECT_EQ(reduce_addresses(g_rs.net, &src, &dst, 1, 2, 6), 1);
  EXPECT_EQ(dst, ip(20, 1, 0, 0));
  EXPECT_EQ(src, ip(7, 7, 7, 7));
  // source leads (rule 1 before rule 3): the leading option2, not rule 3's option
  src = ip(10, 1, 2, 3);
  dst = ip(30, 1, 2, 3);
  reduce_addresses(g_rs.net, &src, &dst, 1, 2, 6);
  EXPECT_EQ(src, ip(10, 0, 0, 0));
  EXPECT_EQ(dst, ip(9, 9, 9, 9));
  // option2 1 takes the low address of the trailing side's own rule
  src = ip(40, 1, 2, 3);
  dst = ip(30, 1, 2, 3);
  reduce_addresses(g_rs.net, &src, &dst, 1, 2, 6);
  EXPECT_EQ(src, ip(40, 1, 2, 3));
  EXPECT_EQ(dst, ip(30, 0, 0, 0));
  // ... and keeps the other address when that side matches no rule
  src = ip(40, 1, 2, 3);
  dst = ip(50, 1, 2, 3);
  EXPECT_EQ(reduce_addresses(g_rs.net, &src, &dst, 1, 2, 6), 1);
  EXPECT_EQ(dst, ip(50, 1, 2, 3));
  // only the destination has a rule: it leads
  src = ip(50, 1, 2, 3);
  dst = ip(30, 1, 2, 3);
  reduce_addresses(g_rs.net, &src, &dst, 1, 2, 6);
  EXPECT_EQ(src, ip(50, 1, 2, 3));
  EXPECT_EQ(dst, ip(30, 1, 2, 0));
  // nothing matches
  src = ip(50, 1, 2, 3);
  dst = ip(60, 1, 2, 3);
  EXPECT_EQ(reduce_addresses(g_rs.net, &src, &dst, 1, 2, 6), 0);
}

TEST_F(NetworkRules, V9OneRuleForBothSidesAndOtherOptions) {
  ASSERT_EQ(0, load("10.0.0.0 1 10.255.255.255 0 255 0 65535 A 3 24 1 0\n"
                    "20.0.0.0 1 20.255.255.255 0 255 0 65535 A 7 0 3 16\n"
                    "30.0.0.0 1 30.255.255.255 0 255 0 65535 A 3 8\n"));
  // the same rule on both sides: the source leads, option2 1 gives NA
  uint32_t src = ip(10, 1, 2, 3), dst = ip(10, 4, 5, 6);
  reduce_addresses(g_rs.net, &src, &dst, 1, 2, 6);
  EXPECT_EQ(src, ip(10, 1, 2, 0));
  EXPECT_EQ(dst, ip(10, 0, 0, 0));
  // an option outside 0..3 keeps the address in the v9 collector
  src = ip(20, 1, 2, 3);
  dst = ip(30, 4, 5, 6);
  reduce_addresses(g_rs.net, &src, &dst, 1, 2, 6);
  EXPECT_EQ(src, ip(20, 1, 2, 3));
  EXPECT_EQ(dst, ip(30, 4, 0, 0));

  // a leading destination rule without option2: the trailing source rule
  // applies its option but never its option2
  ASSERT_EQ(0, load("70.0.0.0 1 70.255.255.255 0 255 0 65535 D 3 24\n"
                    "10.0.0.0 1 10.255.255.255 0 255 0 65535 S 3 8 2 9.9.9.9\n"));
  src = ip(10, 1, 2, 3);
  dst = ip(70, 1, 2, 3);
  reduce_addresses(g_rs.net, &src, &dst, 1, 2, 6);
  EXPECT_EQ(src, ip(10, 0, 0, 0));
  EXPECT_EQ(dst, ip(70, 1, 2, 0));
}

}  // namespace
