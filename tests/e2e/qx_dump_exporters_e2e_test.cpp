// qx_dump --by exporter on directories the real collectors wrote while
// several exporters (loopback source addresses) fed them. Transactions do
// not record their exporter, so the answer comes from the exporter
// statistics lines alone, and a question they cannot answer is refused.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

const std::string qx_dump = e2e::program_path("qx_dump");

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> v;
  size_t b = 0;
  for (size_t e; (e = s.find(sep, b)) != std::string::npos; b = e + 1) v.push_back(s.substr(b, e - b));
  if (b < s.size()) v.push_back(s.substr(b));
  return v;
}

// CSV rows as maps from column name to cell.
std::vector<std::map<std::string, std::string>> csv_rows(const std::string& csv) {
  std::vector<std::string> lines = split(csv, '\n');
  std::vector<std::map<std::string, std::string>> rows;
  if (lines.empty()) return rows;
  std::vector<std::string> names = split(lines[0], ',');
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> cells = split(lines[i], ',');
    std::map<std::string, std::string> row;
    for (size_t c = 0; c < names.size() && c < cells.size(); ++c) row[names[c]] = cells[c];
    rows.push_back(row);
  }
  return rows;
}

std::vector<e2e::V5Record> flows(uint32_t src, uint32_t bytes, int n) {
  std::vector<e2e::V5Record> v;
  for (int i = 0; i < n; ++i) {
    e2e::V5Record r;
    r.src = src + static_cast<uint32_t>(i);
    r.dst = 0xC0A80001;
    r.sport = 1000;
    r.dport = 443;
    r.proto = 6;
    r.packets = 10;
    r.bytes = bytes;
    v.push_back(r);
  }
  return v;
}

// Three v9 exporters: 127.0.0.2 (source ID 1) and 127.0.0.3 (source ID 2)
// in the same intervals, then 127.0.0.4 (source ID 3) alone in a later one.
TEST(QxDumpExportersE2E, DatagramsPerExporterFromTheExporterLines) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.program = "quorix_nf";
  opts.interval = 2;
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  for (uint32_t seq = 1; seq <= 3; ++seq) c.send(e2e::make_v9(flows(0x0A000001, 1000000, 4), seq, 1), "127.0.0.2");
  c.send(e2e::make_v9(flows(0x0A100001, 50, 2), 7, 2), "127.0.0.3");
  c.send(e2e::make_v9(flows(0x0A100001, 50, 2), 8, 2), "127.0.0.3");
  ASSERT_TRUE(c.wait_drained());
  // Two dumps later every datagram so far is in a closed interval.
  ASSERT_TRUE(c.wait_for_final_logs(c.final_logs().size() + 2));
  c.send(e2e::make_v9(flows(0x0A200001, 7, 1), 1, 3), "127.0.0.4");
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.err();

  e2e::RunResult lines = e2e::run_program(qx_dump, {"--type", "exporter", "--format", "csv", "-R", dir.path()});
  ASSERT_EQ(lines.status, 0) << lines.err;
  e2e::RunResult r = e2e::run_program(qx_dump, {"--by", "exporter", "--format", "csv", "-R", dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::map<std::string, std::string>> rows = csv_rows(r.out);
  ASSERT_EQ(rows.size(), 3u) << r.out;
  EXPECT_EQ(split(r.out, '\n')[0], "source_id,version,address,intervals,datagrams,lost,late,stale");
  // Each row is the sum of its exporter lines.
  std::map<std::string, long> datagrams, lost, intervals;
  for (auto& l : csv_rows(lines.out)) {
    datagrams[l["source_id"]] += std::stol(l["received"]);
    lost[l["source_id"]] += std::stol(l["lost_before"]) + std::stol(l["lost_within"]);
    intervals[l["source_id"]] += 1;
  }
  const std::map<std::string, std::string> address = {{"1", "127.0.0.2"}, {"2", "127.0.0.3"}, {"3", "127.0.0.4"}};
  const std::map<std::string, long> sent = {{"1", 3}, {"2", 2}, {"3", 1}};
  for (auto& row : rows) {
    const std::string id = row["source_id"];
    SCOPED_TRACE(id);
    EXPECT_EQ(row["version"], "9");
    EXPECT_EQ(std::stol(row["datagrams"]), sent.at(id));
    EXPECT_EQ(std::stol(row["datagrams"]), datagrams[id]);
    EXPECT_EQ(std::stol(row["lost"]), lost[id]);
    EXPECT_EQ(std::stol(row["intervals"]), intervals[id]);
    // An address only where the files tell it, and then the right one.
    EXPECT_TRUE(row["address"] == "-" || row["address"] == address.at(id)) << row["address"];
  }
  EXPECT_EQ(rows[0]["source_id"], "1");      // most datagrams first
  EXPECT_EQ(rows[2]["address"], "127.0.0.4");  // alone in its interval

  r = e2e::run_program(qx_dump, {"--by", "exporter", "-R", dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\ntotal: " + std::to_string(intervals["1"] + intervals["2"] + intervals["3"]) +
                       " exporter lines, 6 datagrams\n"),
            std::string::npos)
      << r.out;
  r = e2e::run_program(qx_dump, {"--by", "exporter", "--format", "json", "--top", "1", "-R", dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"source_id\":1,\"version\":9,\"address\":", 0), 0u) << r.out;
  EXPECT_EQ(split(r.out, '\n').size(), 1u) << r.out;

  // Bytes (or any transaction counter) per exporter are not in the files.
  for (std::vector<std::string> args : {std::vector<std::string>{"--by", "exporter", "--order", "bytes"},
                                        std::vector<std::string>{"--aggregate", "exporter"},
                                        std::vector<std::string>{"--aggregate", "src,exporter"},
                                        std::vector<std::string>{"--by", "exporter", "--filter", "port 443"}}) {
    args.insert(args.end(), {"-R", dir.path()});
    r = e2e::run_program(qx_dump, args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("the files do not record which exporter sent a transaction"), std::string::npos) << r.err;
  }
}

// qx_nf writes no exporter lines: the question has no answer in its files.
TEST(QxDumpExportersE2E, ClassicFilesCannotSayHowMuchEachExporterSent) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  c.send(e2e::make_v5(flows(0x0A000001, 1000000, 3), 0), "127.0.0.2");
  c.send(e2e::make_v5(flows(0x0A100001, 50, 3), 0), "127.0.0.3");
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.err();

  e2e::RunResult r = e2e::run_program(qx_dump, {"--by", "exporter", "-R", dir.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--by exporter: the files hold no exporter statistics lines (qx_nf writes none)"),
            std::string::npos)
      << r.err;

  // Beside quorix_nf files: their exporters are counted, the rest is named.
  e2e::TempDir v9dir;
  e2e::CollectorOptions v9;
  v9.program = "quorix_nf";
  v9.conf = e2e::write_config(v9dir);
  e2e::Collector q(v9dir, v9);
  ASSERT_TRUE(q.start()) << q.out() << q.err();
  q.send(e2e::make_v9(flows(0x0A000001, 10, 1), 1, 5), "127.0.0.5");
  ASSERT_TRUE(q.wait_drained());
  ASSERT_EQ(q.stop(), 0) << q.err();
  r = e2e::run_program(qx_dump, {"--by", "exporter", "--format", "csv", "-R", dir.path(), "-R", v9dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "source_id,version,address,intervals,datagrams,lost,late,stale\n5,9,127.0.0.5,1,1,0,0,0\n");
  EXPECT_NE(r.err.find("1 interval(s) of qx_nf files are not counted above"), std::string::npos) << r.err;
}

}  // namespace
