// Operator files as they come from editors and other systems: over-long
// lines, CRLF line ends and absurd baseline values, read by the real
// collectors at start-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::contains;

// Every line feed preceded by a carriage return.
std::string crlf(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n') out.push_back('\r');
    out.push_back(ch);
  }
  return out;
}

// A line of exactly `width` characters before its tail: the old readers
// stopped at 255 characters and read the tail as a line of its own.
std::string padded(const std::string& head, size_t width, const std::string& tail) {
  std::string s = head;
  s.resize(width, ' ');
  return s + tail + "\n";
}

e2e::V5Record record(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport) {
  e2e::V5Record r;
  r.src = src;
  r.dst = dst;
  r.sport = sport;
  r.dport = dport;
  r.proto = 6;
  r.bytes = 100;
  r.packets = 1;
  r.in_if = 5;
  return r;
}

std::vector<std::string> transactions(const e2e::Collector& c) {
  std::vector<std::string> out;
  for (const std::string& log : c.final_logs())
    for (const std::string& line : e2e::dump_lines(log))
      if (line.compare(0, 2, "TI") == 0) out.push_back(line);
  return out;
}

// Baseline data for every hour of the week; the hour `huge_at` (if any)
// holds a value no baseline can have.
std::string baseline_data(int huge_at = -1, const char* huge = "1e308") {
  std::string text = "#Day Hour Flag Entry Aver.\n";
  for (int s = 0; s < 168; ++s) {
    char line[512];
    snprintf(line, sizeof line, "%d %2d %2d %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %s\n",
             s / 24, s % 24, 1, 300.0, 30.0, 300.0, 300.0, 3000.0, 300.0, 3000.0,
             s == huge_at ? huge : "3000.00");
    text += line;
  }
  return text;
}

class ConfigLinesE2E : public testing::TestWithParam<const char*> {};

// An over-long line is ignored whole in each rule file: its tail, which
// reads as a rule, never becomes one, and the lines after it still count.
TEST_P(ConfigLinesE2E, OverLongLinesInRuleFilesAreIgnoredWhole) {
  e2e::TempDir dir;
  e2e::ConfigSpec cfg;
  cfg.rule_sets = {e2e::RuleSet{
      // a long comment, then a long rule line; each tail would cut sources to /8
      padded("# sources are kept", 255, "10.0.0.0 1 10.255.255.255 0 255 0 65535 S 3 8") +
          padded("0.0.0.0 1 0.0.0.0 0 255 0 65535 S 0", 300, "10.0.0.0 1 10.255.255.255 0 255 0 65535 S 3 8") +
          "172.16.0.0 1 172.16.255.255 0 255 0 65535 S 3 16\n",
      // its tail would zero every TCP source port
      padded("# ports are kept", 255, "0.0.0.0 255.255.255.255 6 6 0 65535 S 2 0") +
          padded("0.0.0.0 0.0.0.0 6 6 0 0 S 0", 256, "0.0.0.0 255.255.255.255 6 6 0 65535 S 2 0"),
      // its tail would clear the input interface
      padded("# interfaces are kept", 255, "snmpinItf 1") +
          padded("destinMAC 0", 400, "snmpinItf 1")}};
  e2e::CollectorOptions opts;
  opts.program = GetParam();
  opts.conf = e2e::write_config(dir, cfg);
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();

  for (const std::string file : {"network1.conf", "ports1.conf", "keyopts1.conf"})
    EXPECT_TRUE(contains(c.out(), "In " + dir.file(file) +
                                      ", line 2 is longer than 255 characters and is ignored.\n"))
        << file << "\n"
        << c.out();
  EXPECT_FALSE(contains(c.out(), " S 3 8\n")) << c.out();
  EXPECT_FALSE(contains(c.out(), " S 2 0 0 0\n")) << c.out();
  EXPECT_TRUE(contains(c.out(), "ac100000 ac10ffff 1 0 255 0 65535 S 3 16\n")) << c.out();
  EXPECT_TRUE(contains(c.out(), "RESET_SNMPINITF=0")) << c.out();

  const bool v9 = opts.program == "quorix_nf";
  const std::vector<e2e::V5Record> recs = {record(0x0A010203, 40000, 0xC0A80101, 80),
                                           record(0xAC100A0B, 40001, 0xC0A80101, 80)};
  c.send(v9 ? e2e::make_v9(recs) : e2e::make_v5(recs));
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.err();
  const std::vector<std::string> lines = transactions(c);
  ASSERT_EQ(lines.size(), 2u) << c.out();
  bool kept = false, cut = false;
  for (const std::string& l : lines) {
    kept = kept || (contains(l, "|SI0A010203|") && contains(l, "|SP9C40|"));
    cut = cut || contains(l, "|SIAC100000|");
  }
  EXPECT_TRUE(kept) << lines[0] << "\n" << lines[1];
  EXPECT_TRUE(cut) << lines[0] << "\n" << lines[1];
}

// A configuration saved with CRLF line ends, its rule files and its
// baseline data read as the same files with LF line ends.
TEST_P(ConfigLinesE2E, CrlfFilesReadLikeLfFiles) {
  e2e::TempDir dir;
  e2e::ConfigSpec cfg;
  cfg.common["alertToSecond"] = "True";
  cfg.common["validPoints"] = "1";
  cfg.rule_sets = {e2e::RuleSet{crlf("# cut sources\n10.0.0.0 1 10.255.255.255 0 255 0 65535 S 3 16\n"),
                                crlf("0.0.0.0 255.255.255.255 6 6 1024 65535 S 2 0\n"),
                                crlf("snmpinItf 1\n")}};
  const std::string conf = e2e::write_config(dir, cfg);
  // write_config writes LF line ends; the configuration is saved again with CRLF
  FILE* f = fopen(conf.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  dir.write("baseline.conf", crlf(text));
  dir.write("baseline.dat", crlf(baseline_data()));

  e2e::CollectorOptions opts;
  opts.program = GetParam();
  opts.conf = conf;
  opts.env["TZ"] = "UTC";
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  if (opts.program == "quorix_nf") {
    EXPECT_TRUE(contains(c.out(), "alertToSec=1\n")) << c.out();
  }
  EXPECT_TRUE(contains(c.out(), "0a000000 0affffff 1 0 255 0 65535 S 3 16\n")) << c.out();
  EXPECT_TRUE(contains(c.out(), "RESET_SNMPINITF=1")) << c.out();
  EXPECT_TRUE(std::regex_search(c.out(), std::regex("initialize: baseline for Day \\d, Hour \\d+ found\n")))
      << c.out();
  EXPECT_FALSE(contains(c.out(), "insufficient")) << c.out();
  EXPECT_FALSE(contains(c.out(), "\r")) << c.out();
  EXPECT_EQ(c.stop(), 0) << c.err();
}

// A baseline value beyond any traffic is refused at read with a message
// naming the file and line; the rest of the file still loads.
TEST_P(ConfigLinesE2E, BaselineValueBeyondBoundIsSkippedAtRead) {
  const int how = 77;  // Wednesday 5 h
  for (const char* huge : {"1e308", "inf", "1000000000000001000.00"}) {
    SCOPED_TRACE(huge);
    e2e::TempDir dir;
    e2e::CollectorOptions opts;
    opts.program = GetParam();
    opts.conf = e2e::write_config(dir);
    const std::string data_path = dir.write("baseline.dat", baseline_data(how, huge));
    e2e::Collector c(dir, opts);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    EXPECT_EQ(c.stop(), 0) << c.err();
    // line 1 is the header, so hour s is on line s + 2
    const std::string message = "In " + data_path + ", line " + std::to_string(how + 2) +
                                " holds a value that is not finite or beyond 1e18 and is "
                                "ignored.\n";
    EXPECT_TRUE(contains(c.out(), message)) << c.out();
    EXPECT_TRUE(contains(c.out(), "The baseline file contain insufficient data.\n")) << c.out();
  }
}

// A baseline data file cut short (a full disk, a copy broken off): the
// message operators know stays word for word, followed by the file's name, at
// start-up of the collector and in qx_dump's picture of it alike.
TEST_P(ConfigLinesE2E, TruncatedBaselineFileIsNamed) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.program = GetParam();
  opts.conf = e2e::write_config(dir);
  std::string full = baseline_data();
  // The header, 100 whole lines and the first five fields of the next.
  size_t cut = 0;
  for (int i = 0; i < 101; ++i) cut = full.find('\n', cut) + 1;
  const std::string data_path = dir.write("baseline.dat", full.substr(0, cut + 20));
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  EXPECT_EQ(c.stop(), 0) << c.err();
  EXPECT_TRUE(contains(c.out(), "The baseline file contain insufficient data.\n The program is going to build the rest.\n"
                                "The baseline file is " + data_path +
                                    "; it has data for 100 of the 168 hours of the week.\n"))
      << c.out();

  e2e::RunResult r = e2e::run_program(e2e::program_path("qx_dump"),
                                      {"--plot", "baseline", data_path, "-o", dir.file("b.svg")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "qx_dump: " + data_path + ": 1 line(s) that are not baseline data ignored\n" +
                       "qx_dump: " + data_path +
                       ": data for 100 of the 168 hours of the week; the others are drawn without a baseline\n");
}

INSTANTIATE_TEST_SUITE_P(Collectors, ConfigLinesE2E, testing::Values("qx_nf", "quorix_nf"));

}  // namespace
