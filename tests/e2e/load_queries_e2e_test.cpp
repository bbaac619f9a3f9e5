// The operator queries of docs/clickhouse.md, taken from the page itself and
// run on a real ClickHouse after qx_load, answer as the qx_dump command
// beside each answers from the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/clickhouse_server.h"
#include "tests/e2e/harness.h"

namespace {

// Splits at each '\n' with getline, so a final newline adds no empty last line and an empty text
// gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string c; std::getline(ss, c, sep);) out.push_back(c);
  // getline yields nothing after a final separator, so "a,," would give {"a", ""}; pushing ""
  // makes it {"a", "", ""}, keeping the cell count equal to the header's when the last cell is
  // empty.
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

// The ```sql blocks of the page, in order.
std::vector<std::string> doc_queries() {
  // The queries come from the page in the source tree, so whatever the page prints is what gets
  // run here.
  std::string doc = chtest::read_file(std::string(QX_SOURCE_DIR) + "/docs/clickhouse.md");
  // The section "Queries" alone (the cluster section has its own).
  size_t from = doc.find("\n## Queries\n");
  // EXPECT rather than ASSERT because the function returns a value; with no such heading the whole
  // page is used, and the later check for exactly five queries fails instead.
  EXPECT_NE(from, std::string::npos);
  doc = doc.substr(from == std::string::npos ? 0 : from);
  // The search starts at 1 so it skips the "\n## Queries" heading itself; the next level-two
  // heading ends the section, and npos keeps the rest of the page.
  doc = doc.substr(0, doc.find("\n## ", 1));
  std::vector<std::string> out;
  // Each query runs from just after the 7-character "```sql\n" up to the next fence, so it keeps
  // its trailing newline; p resumes past the closing fence so that fence is never taken for an
  // opening one.
  for (size_t p = 0; (p = doc.find("```sql\n", p)) != std::string::npos;) {
    size_t end = doc.find("```", p + 7);
    out.push_back(doc.substr(p + 7, end - p - 7));
    p = end + 3;
  }
  return out;
}

// qx_dump CSV output as rows of named cells.
std::vector<std::map<std::string, std::string>> csv_rows(const std::string& out) {
  // The first line names the columns and each later line is matched to them by position; a short
  // line leaves its last names out of the map, so a later row.at on them throws.
  std::vector<std::string> lines = lines_of(out);
  std::vector<std::map<std::string, std::string>> rows;
  if (lines.empty()) return rows;
  std::vector<std::string> names = split(lines[0], ',');
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> cells = split(lines[i], ',');
    std::map<std::string, std::string> row;
    for (size_t k = 0; k < names.size() && k < cells.size(); ++k) row[names[k]] = cells[k];
    rows.push_back(row);
  }
  return rows;
}

std::string qx_dump(const std::vector<std::string>& args) {
  e2e::RunResult r = e2e::run_program(e2e::program_path("qx_dump"), args);
  // A failing exit marks the test failed but still returns the output, so the comparison that
  // follows also reports what it got.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

constexpr uint32_t kT0 = 1765000000;  // 2025-12-06 05:46:40 UTC

// Five one-minute dumps: transactions to 192.168/16 and elsewhere from two
// exporters, exporter statistics lines, and headers with alerts and a rule
// change in some intervals.
std::vector<std::string> write_dumps(const std::string& dir) {
  const ClientId client{};
  std::vector<std::string> files;
  const char* extras[] = {"", "|SH12.00,3.50,1.20,2", "|BL100.00,900.00,50.00,3", "",
                          "|SH9.00,1.00,0.50,4|BH5000.00,100.00,20.00,6|RC1,2\n"};
  for (uint32_t f = 0; f < 5; ++f) {
    // t is the interval's end and start its beginning; with (k * 7) % 60 every transaction time
    // falls in start..start+59, e.g. the first file ends at kT0 + 0 and its times lie from kT0 -
    // 60 to kT0 - 1.
    uint32_t t = kT0 + f * 60, start = t - 60;
    char buf[256];
    std::vector<std::string> lines;
    // Even files carry one exporter address and odd files the other, so the five headers alternate
    // between two exporters; the PL field is f - 1, which is -1 for the first file.
    snprintf(buf, sizeof buf, "CR%x%x%x|NL%08X|PR%u|PL%d%s|\n", 0x1234567u + f, start, 0x7654321u,
             f % 2 == 0 ? 0x7F000001u : 0x7F000002u, 40 + f, static_cast<int>(f) - 1, extras[f]);
    lines.push_back(buf);
    // Each file gets two exporter statistics lines, ids 7 and 9; in file 2 the DL field is
    // 4294967295, the largest 32-bit value.
    for (uint32_t id : {7u, 9u}) {
      snprintf(buf, sizeof buf, "EG%u|VE%u|RC%u|DL%u|CL%u|OO%u|OM0|SQ%u|EQ%u|ST%u|CT20|DI1", id, id == 7 ? 9 : 10,
               10 + f + id, f == 2 ? 4294967295u : f, id == 9 ? 3u : 0u, f % 2, f * 100, f * 100 + 20,
               f == 0 ? 1 : 0);
      lines.push_back(buf);
    }
    std::vector<std::string> tx;
    for (uint32_t i = 0; i < 80; ++i) {
      uint32_t k = f * 80 + i;
      // Every k divisible by 3 goes to the other net, so of the 80 lines per file, 27 (k = 0, 3,
      // ..., 78 in file 0) miss the 192.168/16 filter.
      uint32_t dst = k % 3 == 0 ? 0x0A630000 + k % 11 : 0xC0A80000 + k % 300;
      snprintf(buf, sizeof buf, "TI%08X|BY%u|PK%u|FL%u|SI%08X|DI%08X|SP%X|DP%X|PR%X|TS0|DU%X", start + (k * 7) % 60,
               60 + (k * 7919) % 20000, 1 + k % 13, 1 + k % 2, 0x0A000000 + (k * 31) % 29, dst, 1024 + k % 100,
               k % 2 ? 443 : 53, k % 2 ? 6 : 17, k % 5);
      tx.push_back(buf);
    }
    // TI is the first field and is fixed-width hex, so sorting the strings puts the lines in time
    // order.
    std::sort(tx.begin(), tx.end());
    lines.insert(lines.end(), tx.begin(), tx.end());
    files.push_back(chtest::write_dump(dir, t, lines, client));
  }
  return files;
}

// Five .v6 dumps beside them: IPv6 transactions to 2001:db8::/32 and to
// elsewhere.
void write_dumps6(const std::string& dir) {
  const ClientId client{};
  for (uint32_t f = 0; f < 5; ++f) {
    uint32_t t = kT0 + f * 60, start = t - 60;
    char buf[300];
    std::vector<std::string> lines;
    snprintf(buf, sizeof buf, "CR%x%x%x|NL7F000001|\n", 0x1234567u + f, start, 0x7654321u);
    lines.push_back(buf);
    std::vector<std::string> tx;
    for (uint32_t i = 0; i < 40; ++i) {
      // k % 4 == 0 picks the first destination prefix, so 50 of the 200 lines fall outside
      // 2001:db8::/32 and 150 are inside it.
      uint32_t k = f * 40 + i;
      snprintf(buf, sizeof buf,
               "TI%08X|BY%u|PK%u|FL1|S620010DB8000%X00000000000000000%03X|D6%s0000000000000000%04X|SP%X|DP35|PR11|MI0|"
               "MO0|TS0|AS0|AD0|DU1",
               start + (k * 7) % 60, 60 + (k * 7919) % 20000, 1 + k % 13, k % 3, (k * 31) % 23,
               k % 4 == 0 ? "20010DB9AAAA" : "20010DB8BBBB", k % 9, 1024 + k % 100);
      tx.push_back(buf);
    }
    std::sort(tx.begin(), tx.end());
    lines.insert(lines.end(), tx.begin(), tx.end());
    chtest::write_dump(dir, t, lines, client, true);
  }
}

TEST(LoadQueriesE2E, TheOperatorQueriesOfTheDocsAnswerAsQxDump) {
  ASSERT_FALSE(chtest::clickhouse_server_program().empty()) << "clickhouse-server not found (scripts/packages.sh)";
  e2e::TempDir dir, dumps;
  chtest::Server server(dir.file("ch"));
  ASSERT_TRUE(server.start()) << server.log();
  std::vector<std::string> files = write_dumps(dumps.path());
  write_dumps6(dumps.path());
  // There are two runs: the first only creates the schema, and the second loads all ten files
  // once; each run gets "--url" put in front of its arguments.
  for (auto args : {std::vector<std::string>{"--init-schema"},
                    std::vector<std::string>{"--instance", "edge1", "--state", dumps.file("state"), "--once",
                                             dumps.path()}}) {
    args.insert(args.begin(), {"--url", server.url()});
    e2e::RunResult r = e2e::run_program(e2e::program_path("qx_load"), args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::vector<std::string> sql = doc_queries();
  // The blocks are indexed by position below, so exactly five must be found, in page order.
  ASSERT_EQ(sql.size(), 5u);
  const std::vector<std::string> window = {"--utc", "--from", "2025-12-06 05:47:00", "--to", "2025-12-06 05:50:00"};
  const std::vector<std::string> week = {"--utc", "--from", "2025-12-01 00:00:00", "--to", "2025-12-08 00:00:00"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // Top talkers to a prefix in a window.
  {
    std::vector<std::string> want = lines_of(qx_dump(with(
        with({"-R", dumps.path()}, window), {"--filter", "dst net 192.168.0.0/16", "--top", "10", "--by", "src",
                                             "--format", "csv"})));
    ASSERT_GT(want.size(), 5u);
    // The first line of the qx_dump CSV holds the column names, and the query output has none;
    // ClickHouse CSV also puts strings in double quotes, so those are stripped before comparing.
    want.erase(want.begin());
    std::string got = server.query(sql[0] + " FORMAT CSV");
    got.erase(std::remove(got.begin(), got.end(), '"'), got.end());
    EXPECT_EQ(lines_of(got), want);
  }
  // Traffic per interval: each file's total line, in file order.
  {
    std::vector<std::string> want;
    for (const std::string& f : files) {
      std::string out = qx_dump({"--top", "1", "--by", "proto", f});
      std::smatch m;
      ASSERT_TRUE(std::regex_search(out, m, std::regex("total: (\\d+) transactions, (\\d+) flows, (\\d+) packets, (\\d+) bytes")))
          << out;
      want.push_back("edge1\t" + m[1].str() + "\t" + m[2].str() + "\t" + m[3].str() + "\t" + m[4].str());
    }
    std::vector<std::string> got;
    // The first tab-separated column of each row is dropped, and the rest is compared with the
    // "edge1" line built from each file's qx_dump total, in file order.
    for (const std::string& l : lines_of(server.query(sql[1] + " FORMAT TSV"))) got.push_back(l.substr(l.find('\t') + 1));
    EXPECT_EQ(got, want);
  }
  // Alerts and rule changes over a week.
  {
    std::vector<std::string> want;
    // Only headers with an entry alert, a traffic alert or a rule change are kept, which is three
    // of the five files; the ISO time is rewritten with a space and no "Z", and empty cells become
    // "none" or "0".
    for (const auto& row : csv_rows(qx_dump(with(with({"-R", dumps.path()}, week), {"--type", "header", "--format", "csv"})))) {
      if (row.at("entry_alert").empty() && row.at("traffic_alert").empty() && row.at("rule_to").empty()) continue;
      std::string t = row.at("time");  // 2025-12-06T05:47:40Z
      want.push_back(t.substr(0, 10) + " " + t.substr(11, 8) + "," + row.at("exporter") + "," +
                     (row.at("entry_alert").empty() ? "none" : row.at("entry_alert")) + "," +
                     (row.at("traffic_alert").empty() ? "none" : row.at("traffic_alert")) + "," +
                     (row.at("rule_to").empty() ? "0" : row.at("rule_to")));
    }
    ASSERT_EQ(want.size(), 3u);
    std::vector<std::string> got;
    for (const std::string& l : lines_of(server.query(sql[2] + " FORMAT TSV"))) {
      std::vector<std::string> c = split(l, '\t');
      // time, instance, exporter, entry_alert, ..., traffic_alert (7), ..., rule_to (12)
      got.push_back(c[0] + "," + c[2] + "," + c[3] + "," + c[7] + "," + c[12]);
    }
    EXPECT_EQ(got, want);
  }
  // Datagrams and loss per exporter: qx_dump --by exporter less its address column.
  {
    std::vector<std::string> want;
    for (const auto& row : csv_rows(qx_dump(with(with({"-R", dumps.path()}, week), {"--by", "exporter", "--format", "csv"}))))
      want.push_back(row.at("source_id") + "\t" + row.at("version") + "\t" + row.at("intervals") + "\t" +
                     row.at("datagrams") + "\t" + row.at("lost") + "\t" + row.at("late") + "\t" + row.at("stale"));
    // One row per exporter statistics id (7 and 9), compared in qx_dump's row order, so the
    // query's own ordering must match it.
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(lines_of(server.query(sql[3] + " FORMAT TSV")), want);
  }
  // Top IPv6 talkers to a prefix in a window.
  {
    std::vector<std::string> want = lines_of(qx_dump(with(
        with({"--v6", "-R", dumps.path()}, window), {"--filter", "dst net 2001:db8::/32", "--top", "10", "--by", "src",
                                                     "--format", "csv"})));
    ASSERT_GT(want.size(), 5u);
    want.erase(want.begin());
    // Checked the same way as the IPv4 query: header line dropped from qx_dump's output, quotes
    // stripped from the ClickHouse output.
    std::string got = server.query(sql[4] + " FORMAT CSV");
    got.erase(std::remove(got.begin(), got.end(), '"'), got.end());
    EXPECT_EQ(lines_of(got), want);
  }
}

}  // namespace
