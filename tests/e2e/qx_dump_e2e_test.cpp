// qx_dump as an operator meets it: the real binary on real files, written
// here with the scrambler or by the real collector over loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "format/line_codec.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::read_file;

const ClientId kClient{{0x1A2B3C4D, 0, 0, 7}};
const char kClientText[] = "0x1A2B3C4D,0,0,7";

const std::vector<std::string> kRun1 = {
    "CR6b8b45674bb2aa48327b23c6|NL0A000001|PR12|PL-1|SH121.00,100.00,10.00,2"
    "|BL10.00,5000.00,20.00,1|RC1,2\n|\n",
    "EG3|VE9|RC12|DL4294967295|CL1|OO0|OM0|SQ1000|EQ1011|ST1|CT30|DI1",
    "TI4BB2A980|BY1500|PK3|FL2|SI0A000001|DIC0A80102|SP50|PR6|MI1|TS0|DU1E",
    "TI4BB2A9A0|BY64|PK1|FL1|SIC0A80001|DI0A000002|SPFFFFFFB0|DP35|PR11|NH A000101|MI0|MO2|TS10"
    "|AS0|ADFDE8|DU0",
};
const std::vector<std::string> kRun2 = {
    "CR327b23c64bb2ab00643c9869|\n",
    "TI4BB2AB10|FL1|TS0|DU0",
};

// Writes runs of lines as the dump cycle does (each run freshly seeded).
std::string write_dump(const e2e::TempDir& dir, const std::string& name,
                       const std::vector<std::vector<std::string>>& runs,
                       const ClientId& client = kClient) {
  return dir.write(name, e2e::encode_runs(runs, client));
}

std::string as_text(const std::vector<std::vector<std::string>>& runs) {
  std::string t;
  for (const auto& run : runs)
    for (const std::string& l : run) t += l + (l.back() == '\n' ? "" : "\n");
  return t;
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> v;
  size_t b = 0;
  for (size_t e; (e = s.find('\n', b)) != std::string::npos; b = e + 1) v.push_back(s.substr(b, e - b));
  return v;
}

const std::string qx_dump = e2e::program_path("qx_dump");

TEST(QxDumpE2E, PrintsTheLinesAsWritten) {
  e2e::TempDir dir;
  std::string f = write_dump(dir, "pkt_4BB2AA48", {kRun1});
  std::string expect = as_text({kRun1});
  // The header's embedded line feed shows as a line of its own ("|").
  EXPECT_NE(expect.find("|RC1,2\n|\n"), std::string::npos);

  e2e::RunResult r = e2e::run_program(qx_dump, {"--format", "raw", "--client-id", kClientText, f});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expect);
  EXPECT_EQ(r.err, "");

  r = e2e::run_program(qx_dump, {"--format", "raw", f}, {{"QX_CLIENT_ID", kClientText}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expect);

  // The option wins over the variable, even over a malformed one.
  r = e2e::run_program(qx_dump, {"--format=raw", "--client-id=" + std::string(kClientText), f},
                       {{"QX_CLIENT_ID", "junk"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expect);
}

TEST(QxDumpE2E, WorkingLogWithTwoRunsAndSeveralFiles) {
  e2e::TempDir dir;
  std::string work = write_dump(dir, "work.log", {kRun1, kRun2});
  std::string other = write_dump(dir, "pkt_4BB2AB40", {kRun2});
  e2e::RunResult r = e2e::run_program(qx_dump, {"--format", "raw", work, other}, {{"QX_CLIENT_ID", kClientText}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, as_text({kRun1, kRun2, kRun2}));
}

TEST(QxDumpE2E, CsvDecodesFieldsByTag) {
  e2e::TempDir dir;
  std::string f = write_dump(dir, "pkt_4BB2AB40", {kRun1, kRun2});
  e2e::RunResult r = e2e::run_program(qx_dump, {"--format", "csv", "--client-id", kClientText, f});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows = split_lines(r.out);
  ASSERT_EQ(rows.size(), 7u) << r.out;
  EXPECT_EQ(rows[0],
            "file,run,line,type,id,time,exporter,export_packets,export_lost,entry_alert,"
            "entry_count,entry_mean,entry_deviation,entry_fold,traffic_alert,traffic_bytes,"
            "traffic_mean,traffic_deviation,traffic_fold,rule_from,rule_to,source_id,version,"
            "received,lost_before,lost_within,out_of_order,stale,first_seq,end_seq,"
            "first_interval,record_count,bytes,packets,flows,src,dst,sport,dport,proto,nexthop,"
            "in_if,out_if,tos,src_as,dst_as,duration");
  const std::string e = ",,,,,,,,,,,";     // the eleven exporter columns
  const std::string t = ",,,,,,,,,,,,,,,";  // the fifteen transaction columns after time
  EXPECT_EQ(rows[1], f + ",1,1,header,6b8b45674bb2aa48327b23c6,2010-03-31T01:50:00Z,10.0.0.1,12,"
                         "-1,high,121.00,100.00,10.00,2,low,10.00,5000.00,20.00,1,1,2" + e + t);
  EXPECT_EQ(rows[2], f + ",1,2,exporter,,,,,,,,,,,,,,,,,,3,9,12,-1,1,0,0,1000,1011,1,30" + t);
  const std::string h = ",,,,,,,,,,,,,,,,,,,,,,,,,,";  // header and exporter columns after time
  EXPECT_EQ(rows[3], f + ",1,3,transaction,,2010-03-31T01:46:40Z" + h +
                         ",1500,3,2,10.0.0.1,192.168.1.2,80,0,6,0.0.0.0,1,0,0,0,0,30");
  EXPECT_EQ(rows[4], f + ",1,4,transaction,,2010-03-31T01:47:12Z" + h +
                         ",64,1,1,192.168.0.1,10.0.0.2,4294967216,53,17,10.0.1.1,0,2,16,0,65000,0");
  // A second run: its header time is told from the name's time (the split
  // of "327b23c6" "4bb2ab00" "643c9869" is the only one that fits anyway).
  EXPECT_EQ(rows[5], f + ",2,5,header,327b23c64bb2ab00643c9869,2010-03-31T01:53:04Z" +
                         ",,,,,,,,,,,,,,," + e + t);
}

TEST(QxDumpE2E, JsonLinesWithPresentFieldsOnly) {
  e2e::TempDir dir;
  std::string f = write_dump(dir, "work.log", {kRun1});
  e2e::RunResult r = e2e::run_program(qx_dump, {"--format=json", f}, {{"QX_CLIENT_ID", kClientText}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows = split_lines(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out;
  EXPECT_EQ(rows[0], "{\"file\":\"" + f +
                         "\",\"run\":1,\"line\":1,\"type\":\"header\",\"id\":\"6b8b45674bb2aa48327b23c6\","
                         "\"time\":\"2010-03-31T01:50:00Z\",\"exporter\":\"10.0.0.1\",\"export_packets\":12,"
                         "\"export_lost\":-1,\"entry_alert\":\"high\",\"entry_count\":121.00,"
                         "\"entry_mean\":100.00,\"entry_deviation\":10.00,\"entry_fold\":2,"
                         "\"traffic_alert\":\"low\",\"traffic_bytes\":10.00,\"traffic_mean\":5000.00,"
                         "\"traffic_deviation\":20.00,\"traffic_fold\":1,\"rule_from\":1,\"rule_to\":2}");
  EXPECT_EQ(rows[2], "{\"file\":\"" + f +
                         "\",\"run\":1,\"line\":3,\"type\":\"transaction\",\"time\":\"2010-03-31T01:46:40Z\","
                         "\"bytes\":1500,\"packets\":3,\"flows\":2,\"src\":\"10.0.0.1\",\"dst\":\"192.168.1.2\","
                         "\"sport\":80,\"dport\":0,\"proto\":6,\"nexthop\":\"0.0.0.0\",\"in_if\":1,\"out_if\":0,"
                         "\"tos\":0,\"src_as\":0,\"dst_as\":0,\"duration\":30}");
}

// "12345674bb2aa48327b23c6" splits as 1234567|4bb2aa48|327b23c6 or as
// 12345674|bb2aa483|27b23c6: the time nearest a reference is taken, the
// final log's name first, else the run's first transaction; with neither,
// the time is left out rather than guessed.
TEST(QxDumpE2E, AmbiguousHeaderTime) {
  e2e::TempDir dir;
  const std::string header = "CR12345674bb2aa48327b23c6|\n";
  const std::string id = "\"id\":\"12345674bb2aa48327b23c6\"";
  const std::string t = ",\"time\":\"2010-03-31T01:50:00Z\"";
  std::string work = write_dump(dir, "work.log", {{header, "TI4BB2AA50|FL1|TS0|DU0"}, {header}});
  std::string named = write_dump(dir, "pkt_4BB2AA80", {{header}});
  e2e::RunResult r = e2e::run_program(qx_dump, {"--format", "json", work, named},
                                      {{"QX_CLIENT_ID", kClientText}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows = split_lines(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out;
  EXPECT_NE(rows[0].find(id + t + "}"), std::string::npos) << rows[0];
  EXPECT_NE(rows[2].find("\"run\":2,\"line\":3,\"type\":\"header\"," + id + "}"), std::string::npos)
      << rows[2];
  EXPECT_NE(rows[3].find(id + t + "}"), std::string::npos) << rows[3];
}

TEST(QxDumpE2E, DamagedForeignAndMissingFiles) {
  e2e::TempDir dir;
  std::string good = write_dump(dir, "good", {kRun1});
  // Cut inside the last line: the lines before it are printed, then the
  // message names the file and where the cut line starts.
  std::string bytes = read_file(good);
  size_t last_start = read_file(write_dump(dir, "three", {{kRun1[0], kRun1[1], kRun1[2]}})).size();
  std::string cut = dir.write("cut", bytes.substr(0, bytes.size() - 3));
  e2e::RunResult r = e2e::run_program(qx_dump, {"--format", "raw", "--client-id", kClientText, cut, good});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, as_text({{kRun1[0], kRun1[1], kRun1[2]}, kRun1}));  // goes on with the next file
  EXPECT_EQ(r.err, "qx_dump: " + cut + ": truncated or damaged line at byte offset " +
                       std::to_string(last_start) + ": it runs past the end of the file\n");

  // Another client identifier: nothing decodes, the message says why it may be.
  r = e2e::run_program(qx_dump, {"--client-id", "0xDEADBEEF,1,2,3", good});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(good + ": no readable header line at byte offset 0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("client identifier"), std::string::npos) << r.err;

  r = e2e::run_program(qx_dump, {dir.file("absent")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qx_dump: " + dir.file("absent") + ": cannot open: No such file or directory\n");

  // A malformed identifier is a usage error; its value is never repeated.
  r = e2e::run_program(qx_dump, {good}, {{"QX_CLIENT_ID", "12,0x9876ZZ,0,0"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("QX_CLIENT_ID"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("9876"), std::string::npos) << r.err;
  r = e2e::run_program(qx_dump, {"--client-id", "1,2,3", good});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--client-id"), std::string::npos) << r.err;
}

TEST(QxDumpE2E, Usage) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2}, {{"--format", "xml", "f"}, 2}, {{"--format"}, 2}, {{"-x", "f"}, 2}, {{"--help"}, 0}, {{"-h"}, 0},
  };
  for (const Case& c : cases) {
    e2e::RunResult r = e2e::run_program(qx_dump, c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    EXPECT_NE((c.status == 0 ? r.out : r.err).find("usage: qx_dump"), std::string::npos)
        << testing::PrintToString(c.args);
  }
}

// The whole road: the classic collector writes with a client identifier
// from its environment, and qx_dump reads the final log with the same one.
TEST(QxDumpE2E, ReadsWhatTheCollectorWrote) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.env = {{"QX_CLIENT_ID", kClientText}};
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  e2e::V5Record rec;
  rec.src = 0x0A000001;
  rec.dst = 0xC0A80102;
  rec.bytes = 1500;
  rec.packets = 3;
  rec.sport = 80;
  rec.dport = 443;
  rec.proto = 6;
  c.send(e2e::make_v5({rec, rec}));
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();
  auto logs = c.final_logs();
  ASSERT_EQ(logs.size(), 1u);

  // By default a table a person reads: dotted addresses, protocol names,
  // readable units, the interval as a short line.
  e2e::RunResult r = e2e::run_program(qx_dump, {"--client-id", kClientText, logs[0]}, {{"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> table = split_lines(r.out);
  ASSERT_EQ(table.size(), 3u) << r.out;
  EXPECT_TRUE(std::regex_match(table[0], std::regex("time +proto +source +destination +packets +bytes +flows")))
      << r.out;
  EXPECT_TRUE(std::regex_match(table[1], std::regex("interval 20[0-9-]{8} [0-9:]{8}, exporter 127\\.0\\.0\\.1")))
      << r.out;
  EXPECT_TRUE(std::regex_match(table[2], std::regex("20[0-9-]{8} [0-9:]{8}  TCP +10\\.0\\.0\\.1:80 +192\\.168\\.1\\.2:443 "
                                                    "+6 +3\\.0 kB +2")))
      << r.out;
  EXPECT_EQ(table[0].size(), table[2].size()) << r.out;

  r = e2e::run_program(qx_dump, {"--format", "raw", "--client-id", kClientText, logs[0]});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("CR[0-9a-f]+\\|NL7F000001\\|"))) << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("TI[0-9A-F]{8}\\|BY3000\\|PK6\\|FL2\\|SI0A000001\\|DIC0A80102\\|SP50"
                           "\\|DP1BB\\|PR6\\|TS0\\|DU[0-9A-F]+")))
      << lines[1];

  r = e2e::run_program(qx_dump, {"--format", "json", logs[0]}, {{"QX_CLIENT_ID", kClientText}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\"type\":\"header\",\"id\":\"[0-9a-f]+\","
                                                  "\"time\":\"20[0-9-]{8}T[0-9:]{8}Z\","
                                                  "\"exporter\":\"127.0.0.1\"")))
      << r.out;
  EXPECT_NE(r.out.find("\"src\":\"10.0.0.1\",\"dst\":\"192.168.1.2\",\"sport\":80,\"dport\":443"),
            std::string::npos)
      << r.out;

  // Without the identifier the file does not decode.
  r = e2e::run_program(qx_dump, {logs[0]});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

}  // namespace
