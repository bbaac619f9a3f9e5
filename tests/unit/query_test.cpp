// The filter language and the summaries of qx_dump, on flows built here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "query/baseline_file.h"
#include "query/exporters.h"
#include "query/filter.h"
#include "query/summary.h"

namespace {

query::Flow flow(uint32_t src, uint32_t dst, uint32_t sport, uint32_t dport, uint32_t proto, double bytes) {
  query::Flow f;
  f.src = src, f.dst = dst, f.sport = sport, f.dport = dport, f.proto = proto;
  f.bytes = bytes, f.packets = 1, f.flows = 1;
  f.in_if = 3, f.out_if = 4, f.src_as = 65001, f.dst_as = 0, f.duration = 30, f.tos = 16;
  return f;
}

TEST(QueryFilter, Matches) {
  const query::Flow f = flow(0x0A010203, 0xC0A80101, 0xFFFFFFB0, 443, 6, 1500000);
  struct Case {
    const char* expr;
    bool match;
  } cases[] = {
      {"any", true},
      {"src net 10.0.0.0/8", true},
      {"dst net 10.0.0.0/8", false},
      {"net 192.168.0.0/16", true},
      {"net 0.0.0.0/0", true},
      {"src host 10.1.2.3 and dst ip 192.168.1.1", true},
      {"host 10.1.2.4", false},
      {"dst port 443", true},
      {"src port 443", false},
      {"port 4294967216", true},  // a negated port as the line holds it
      {"port > 1000 and port < 500", true},  // either side
      {"proto tcp", true},
      {"proto udp", false},
      {"proto 6", true},
      {"bytes > 1M", true},
      {"bytes >= 1.5M and bytes <= 1500k", true},
      {"bytes gt 2M", false},
      {"packets = 1 and flows == 1 and duration ne 0", true},
      {"dst port != 443", false},
      {"bytes != 1 and !proto udp", true},  // "!=" an operator, "!" a negation
      {"tos 16", true},
      {"in if 3 and out if 4", true},
      {"if 4", true},
      {"in if 4", false},
      {"as 65001", true},
      {"dst as 65001", false},
      {"not proto tcp", false},
      {"! proto udp && (dst port 80 || dst port 443)", true},
      {"proto udp or dst port 443 and src port 1", false},  // and binds tighter
      {"(proto udp or dst port 443) and not src port 1", true},
      {"not not any", true},
  };
  for (const Case& c : cases) {
    query::Filter filter;
    std::string error;
    ASSERT_TRUE(filter.parse(c.expr, &error)) << c.expr << ": " << error;
    EXPECT_EQ(filter.matches(f), c.match) << c.expr;
  }
}

TEST(QueryFilter, RefusesWithThePlace) {
  struct Case {
    const char* expr;
    const char* message;  // start of the first line of the message
  } cases[] = {
      {"", "empty filter expression"},
      {"src", "the expression ends where a primitive"},
      {"src proto tcp", "unexpected \"proto\" at character 5"},
      {"port 80 443", "unexpected \"443\" at character 9"},
      {"port -1", "unexpected \"-1\""},
      {"port 0x50", "unexpected \"0x50\""},
      {"bytes > 1X", "unexpected \"1X\""},
      {"net 10.0.0.0/8x", "unexpected \"10.0.0.0/8x\""},
      {"host 10.0.0", "unexpected \"10.0.0\""},
      {"proto nosuch", "unexpected \"nosuch\""},
      {"(any", "the expression ends where \")\""},
      {"any)", "unexpected \")\" at character 4"},
      {"any and", "the expression ends where a primitive"},
      {"in 3", "unexpected \"3\""},
  };
  for (const Case& c : cases) {
    query::Filter filter;
    std::string error;
    EXPECT_FALSE(filter.parse(c.expr, &error)) << c.expr;
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.expr << ": " << error;
  }  // A NUL byte is a character of a word like any other (it once ended no word).
  query::Filter filter;
  std::string error;
  EXPECT_FALSE(filter.parse(std::string("port 8\0" "0", 8), &error));
  EXPECT_EQ(error.rfind("unexpected \"8", 0), 0u) << error;
}

// Nesting is bounded (the parser, the matcher and the tree's destructor
// recurse on it); chains of and/or are not nesting, whatever their length.
TEST(QueryFilter, NestingIsBoundedChainsAreNot) {
  auto repeat = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  query::Flow f = flow(1, 2, 3, 4, 6, 100);
  struct Case {
    std::string expr;
    bool parses, match;
  } cases[] = {
      {repeat("(", query::kMaxFilterDepth) + "any" + repeat(")", query::kMaxFilterDepth), true, true},
      {repeat("not ", query::kMaxFilterDepth) + "any", true, true},
      {repeat("! ", query::kMaxFilterDepth - 1) + "(proto udp)", true, true},
      {repeat("(", query::kMaxFilterDepth + 1) + "any" + repeat(")", query::kMaxFilterDepth + 1), false, false},
      {repeat("not ", query::kMaxFilterDepth + 1) + "any", false, false},
      {repeat("(not ", 200) + "any" + repeat(")", 200), false, false},
      {repeat("proto tcp and ", 100000) + "dst port 4", true, true},
      {repeat("proto tcp and ", 100000) + "dst port 5", true, false},
      {repeat("proto udp or ", 100000) + "src port 3", true, true},
  };
  for (const Case& c : cases) {
    query::Filter filter;
    std::string error;
    EXPECT_EQ(filter.parse(c.expr, &error), c.parses) << c.expr.substr(0, 40) << ": " << error;
    if (c.parses) EXPECT_EQ(filter.matches(f), c.match) << c.expr.substr(0, 40);
    else EXPECT_EQ(error.rfind("more than 256 levels of parentheses and \"not\" at character ", 0), 0u) << error;
  }
}

// Exporter lines name a source ID and version, never an address: the
// address is taken from the header only where one exporter was alone, and
// two exporters with the same source ID in one interval are said to share
// a row. Tallies merged from threads equal one pass.
TEST(QueryExporters, AddressOnlyWhenAloneSharedRowsNamedMergeLikeOnePass) {
  auto eg = [](uint32_t id, uint32_t rc, uint32_t dl, uint32_t cl) {
    return "EG" + std::to_string(id) + "|VE9|RC" + std::to_string(rc) + "|DL" + std::to_string(dl) + "|CL" +
           std::to_string(cl) + "|OO1|OM0|SQ1|EQ5|ST0|CT3|DI1";
  };
  struct Run {
    bool nl, pr;
    uint32_t addr;
    std::vector<std::string> lines;
  };
  const std::vector<Run> runs = {
      {true, true, 0x7F000002, {eg(1, 4, 0, 2), eg(2, 3, 0, 0)}},  // together: no address
      {true, true, 0x7F000003, {eg(2, 5, 4294967295u, 0)}},         // 2 alone: lost -1
      {true, true, 0x7F000004, {eg(3, 1, 0, 0)}},                   // 3 alone
      {true, true, 0x7F000005, {eg(3, 2, 0, 0)}},                   // 3 alone elsewhere: unknown
      {true, true, 0x7F000006, {eg(4, 1, 0, 0), eg(4, 1, 0, 0)}},   // two exporters, one ID
      {true, false, 0x7F000007, {}},                                // qx_nf
      {false, false, 0, {}},                                        // nothing heard
  };
  auto feed = [&](query::ExporterTally* t, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      t->begin_run(runs[i].nl, runs[i].addr, runs[i].pr);
      for (const std::string& l : runs[i].lines) {
        DumpRecord r;
        ASSERT_TRUE(parse_dump_record(l, &r)) << l;
        t->add_line(r.exporter);
      }
    }
    t->end_run();
  };
  query::ExporterTally one, a, b;
  feed(&one, 0, runs.size());
  feed(&a, 0, 3);
  feed(&b, 3, runs.size());
  a.merge(b);
  for (const query::ExporterTally* t : {&one, &a}) {
    std::vector<query::ExporterRow> rows = t->rows(0);
    ASSERT_EQ(rows.size(), 4u);
    // by datagrams: 2 (8), 1 (4), 3 (3), 4 (2)
    EXPECT_EQ(rows[0].source_id, 2u);
    EXPECT_EQ(rows[0].datagrams, 8u);
    EXPECT_EQ(rows[0].intervals, 2u);
    EXPECT_EQ(rows[0].lost, -1);
    EXPECT_EQ(rows[0].late, 2u);
    EXPECT_FALSE(rows[0].address_known);  // once with 1
    EXPECT_EQ(rows[1].source_id, 1u);
    EXPECT_EQ(rows[1].lost, 2);
    EXPECT_FALSE(rows[1].address_known);
    EXPECT_EQ(rows[2].source_id, 3u);
    EXPECT_FALSE(rows[2].address_known);  // two addresses over time
    EXPECT_EQ(rows[3].source_id, 4u);
    EXPECT_EQ(rows[3].intervals, 1u);
    EXPECT_EQ(rows[3].datagrams, 2u);
    EXPECT_EQ(t->lines(), 7u);
    EXPECT_EQ(t->datagrams(), 17u);
    EXPECT_EQ(t->classic_runs(), 1u);
    EXPECT_EQ(t->shared_runs(), 1u);
    EXPECT_EQ(t->rows(2).size(), 2u);
  }
  query::ExporterTally alone;
  feed(&alone, 2, 3);
  ASSERT_EQ(alone.rows(0).size(), 1u);
  EXPECT_TRUE(alone.rows(0)[0].address_known);
  EXPECT_EQ(alone.rows(0)[0].address, 0x7F000004u);
}

TEST(QuerySummary, EitherSideCountsOnceAndMergesLikeOnePass) {
  std::vector<query::Field> ip;
  ASSERT_TRUE(query::by_from_name("ip", &ip));
  query::Summary one(ip, true), a(ip, true), b(ip, true);
  std::vector<query::Flow> flows = {flow(1, 2, 0, 0, 6, 100), flow(2, 3, 0, 0, 6, 50),
                                    flow(4, 4, 0, 0, 6, 70), flow(3, 1, 0, 0, 17, 10)};
  for (size_t i = 0; i < flows.size(); ++i) {
    one.add(flows[i]);
    (i % 2 ? a : b).add(flows[i]);
  }
  a.merge(b);
  for (const query::Summary* s : {&one, &a}) {
    auto rows = s->rows(query::Order::bytes, 0);
    ASSERT_EQ(rows.size(), 4u);
    // 2: 100 + 50; 1: 100 + 10; 4 once although on both sides; 3: 50 + 10
    EXPECT_EQ(rows[0].key[0], 2u);
    EXPECT_EQ(rows[0].totals.bytes, 150);
    EXPECT_EQ(rows[1].key[0], 1u);
    EXPECT_EQ(rows[2].totals.bytes, 70);
    EXPECT_EQ(rows[2].totals.transactions, 1);
    EXPECT_EQ(rows[3].key[0], 3u);  // ties would go by key
    EXPECT_EQ(s->total().bytes, 230);
    EXPECT_EQ(s->rows(query::Order::bytes, 2).size(), 2u);
  }
  query::Summary agg({query::Field::proto, query::Field::dst}, false);
  for (const auto& f : flows) agg.add(f);
  auto rows = agg.rows(query::Order::transactions, 0);
  EXPECT_EQ(rows.size(), 4u);
}

// A file in the test's temporary directory, removed afterwards.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/qx_query_test_XXXXXX";
    int fd = mkstemp(name);
    path = name;
    FILE* fp = fdopen(fd, "wb");
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
  }
  ~TempFile() { std::remove(path.c_str()); }
};

// The picture's reader takes the lines the collector's loader takes, and no
// others: comments, CRLF, over-long lines ignored whole, a later line for an
// hour replacing an earlier one, days and hours out of range, short lines,
// values beyond 1e18.
TEST(QueryBaselineFile, TakesTheLinesTheCollectorTakes) {
  std::string text = "#Day Hour Flag Entry Aver.    Entry Devia.\n";
  text += "0  0  1 1.00 2.00 3.00 4.00 5.00 6.00 7.00 8.00\n";
  text += "0  0  2 10.00 2.00 3.00 4.00 5.00 6.00 7.00 8.00\r\n";     // replaces the first
  text += "6 23  3 60.00 0.50 61 59 600 5 610 590\r\n";                // CRLF, last hour
  text += "1  5  4 " + std::string(600, '9') + " 1 1 1 1 1 1 1\n";    // over long: not 1 5
  text += "7  0  1 1 1 1 1 1 1 1 1\n";                                 // no such day
  text += "2 24  1 1 1 1 1 1 1 1 1\n";                                 // no such hour
  text += "3  1  1 1 1 1\n";                                           // short
  text += "3  2  1 1 1 1 1 1 1 1 1e19\n";                              // beyond 1e18
  text += "# 4 4 1 1 1 1 1 1 1 1 1\n\n";
  TempFile f(text);
  BaselineWeek w;
  ASSERT_TRUE(read_baseline_week(f.path.c_str(), &w));
  EXPECT_EQ(w.data_lines, 3);
  EXPECT_EQ(w.skipped_lines, 5);
  EXPECT_EQ(w.hours[0].builds, 2u);
  EXPECT_EQ(w.hours[0].trans_mean, 10.0);
  EXPECT_EQ(w.hours[0].bytes_min, 8.0);
  EXPECT_EQ(w.hours[167].builds, 3u);
  EXPECT_EQ(w.hours[167].trans_devia, 0.5);
  EXPECT_EQ(w.hours[167].bytes_max, 610.0);
  int built = 0;
  for (const BaselineHour& h : w.hours) built += h.builds != 0;
  EXPECT_EQ(built, 2);
  EXPECT_FALSE(read_baseline_week("/nonexistent/baseline.dat", &w));
}

// Folds come from keys inside a block, the last occurrence winning; a byte
// threshold is a fold (,S), an absolute limit (,B) or not given at all.
TEST(QueryBaselineFile, FoldsOfTheConfiguration) {
  TempFile f(
      "entryUpperFold 9\n"  // outside any block: ignored
      "<common rules>\n"
      "entryUpperFold 2\n"
      "entryUpperFold 3.5\n"
      "entryLowerFold\t1.25\r\n"
      "bytesUpperThreshold 2.5,S\n"
      "bytesLowerThreshold 1000000,B\n"
      "</common rules>\n"
      "entryLowerFold 7\n"
      "<rule 0>\n"  // not a positive number: its lines are ignored
      "entryLowerFold 8\n"
      "</rule 0>\n"
      "<rule 1>\n"
      "# entryLowerFold 6\n"
      "netwconf n.conf\n"
      "</rule 1>\n");
  query::BaselineFolds b;
  ASSERT_TRUE(query::read_baseline_folds(f.path.c_str(), &b));
  EXPECT_TRUE(b.have_entry_upper && b.have_entry_lower && b.have_bytes_upper && b.have_bytes_lower);
  EXPECT_EQ(b.entry_upper, 3.5);
  EXPECT_EQ(b.entry_lower, 1.25);
  EXPECT_EQ(b.bytes_upper, 2.5);
  EXPECT_FALSE(b.use_bytes_upper_abs);
  EXPECT_TRUE(b.use_bytes_lower_abs);
  EXPECT_EQ(b.bytes_lower_abs, 1000000.0);
  EXPECT_EQ(b.bytes_lower, 0.0);

  TempFile g("<common rules>\nbytesUpperThreshold 2.5,s\nbytesLowerThreshold 3\n</common rules>\n");
  ASSERT_TRUE(query::read_baseline_folds(g.path.c_str(), &b));
  EXPECT_FALSE(b.have_bytes_upper || b.have_bytes_lower || b.have_entry_upper);
}

}  // namespace
