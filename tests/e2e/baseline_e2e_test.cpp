// The traffic baseline as an operator meets it: a prepared baseline file,
// traffic above the band, the alert and rule-change fields on the dump
// header, the coarser rules in force afterwards, and the baseline saved on
// SIGTERM. Both collectors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::contains;
using e2e::read_file;

// A zone without daylight saving and away from UTC by a half hour, so the
// collector's hour of the week differs from UTC's.
const char kTz[] = "Asia/Kolkata";

// -ad 2 with every dump a baseline step: 30 samples a minute.
constexpr int kInterval = 2;
constexpr double kFactor = 60.0 / kInterval;

// Hour of the week of now under kTz.
int hour_of_week_now() {
  setenv("TZ", kTz, 1);
  tzset();
  time_t t = time(nullptr);
  struct tm lt {};
  localtime_r(&t, &lt);
  return lt.tm_wday * 24 + lt.tm_hour;
}

// Baseline data file: the hour of now and the next one (should the hour
// turn during the test) get a tight band of 5 +- 1 transactions and
// 1000 +- 100 bytes per step; every other hour a band no traffic here can
// leave, so that a collector reading the wrong hour raises nothing.
std::string prepared_baseline(int now_how) {
  std::string text =
      "#Day Hour Flag Entry Aver.    Entry Devia.   Entry Max      Entry Min      Bytes Aver.  "
      "  Bytes Devia.   Bytes Max      Bytes Min\n";
  for (int s = 0; s < 168; ++s) {
    bool tight = s == now_how || s == (now_how + 1) % 168;
    double ta = tight ? 5 : 1e6, td = tight ? 1 : 1, ba = tight ? 1000 : 1e12,
           bd = tight ? 100 : 1;
    char line[256];
    snprintf(line, sizeof line,
             "%d %2d %2d %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f\n", s / 24,
             s % 24, 1, ta * kFactor, td * kFactor, ta * kFactor, ta * kFactor, ba * kFactor,
             bd * kFactor, ba * kFactor, ba * kFactor);
    text += line;
  }
  return text;
}

// Build counts of a baseline data file, by hour of the week.
std::vector<int> build_counts(const std::string& text) {
  std::vector<int> counts;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    int d = -1, h = -1, f = -1;
    if (sscanf(line.c_str(), "%d %d %d", &d, &h, &f) == 3) counts.push_back(f);
  }
  return counts;
}

e2e::ConfigSpec baseline_config() {
  e2e::ConfigSpec cfg;
  cfg.common["alertToSecond"] = "true";
  cfg.common["entryUpperFold"] = "2";
  cfg.common["entryLowerFold"] = "10";  // no low transaction alerts on quiet steps
  cfg.common["bytesUpperThreshold"] = "2,S";
  cfg.common["bytesLowerThreshold"] = "0,B";
  cfg.common["downMoveMin"] = "1";      // one step above the band moves coarser
  cfg.common["upMoveMin"] = "1000000";  // and it never moves back during the test
  cfg.common["validPoints"] = "0";
  cfg.common["maxBuildTimes"] = "10";
  cfg.common["refreshAll"] = "0";
  // Rule set 1 keeps addresses; rule set 2 cuts every address to /8.
  e2e::RuleSet fine;
  e2e::RuleSet coarse;
  coarse.network = "0.0.0.0 1 255.255.255.255 0 255 0 65535 A 3 8\n";
  cfg.rule_sets = {fine, coarse};
  return cfg;
}

// Waits (bounded) until some final log has a line satisfying pred; returns
// that file's lines.
std::vector<std::string> wait_for_dump(e2e::Collector& c,
                                       const std::function<bool(const std::string&)>& pred,
                                       int timeout_s = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::set<std::string> seen;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& f : c.final_logs()) {
      if (seen.count(f)) continue;
      seen.insert(f);
      std::vector<std::string> lines = e2e::dump_lines(f);
      for (const std::string& l : lines)
        if (pred(l)) return lines;
    }
    c.out();  // keep the pipes drained
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

class BaselineE2E : public testing::TestWithParam<const char*> {};

TEST_P(BaselineE2E, TrafficAboveTheBandAlertsSwitchesRulesAndSavesTheBaseline) {
  const std::string program = GetParam();
  e2e::TempDir dir;
  const int how = hour_of_week_now();
  const std::string baselineFile = dir.write("baseline.dat", prepared_baseline(how));

  e2e::CollectorOptions opts;
  opts.program = program;
  opts.interval = kInterval;
  opts.conf = e2e::write_config(dir, baseline_config());
  opts.env["TZ"] = kTz;
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();

  // The collector looked at the same hour of the week as this test.
  const std::string found = "initialize: baseline for Day " + std::to_string(how / 24) +
                            ", Hour " + std::to_string(how % 24) + " found\n";
  const std::string foundNext = "initialize: baseline for Day " +
                                std::to_string((how + 1) % 168 / 24) + ", Hour " +
                                std::to_string((how + 1) % 24) + " found\n";
  EXPECT_TRUE(contains(c.out(), found) || contains(c.out(), foundNext)) << c.out();

  // One interval of 20 new transactions and 20000 bytes: above 5 + 2 x 1
  // and 1000 + 2 x 100.
  c.send(e2e::datagram_for(program, e2e::conversations(20, 1000), 1, 1));
  std::vector<std::string> alerted =
      wait_for_dump(c, [](const std::string& l) { return contains(l, "|SH"); });
  ASSERT_FALSE(alerted.empty()) << c.out();
  const std::string& header = alerted[0];
  EXPECT_EQ(header.rfind("CR", 0), 0u);
  const std::string tail = "|SH20.00,5.00,1.00,2|BH20000.00,1000.00,100.00,2|RC1,2\n|\n";
  ASSERT_GE(header.size(), tail.size());
  EXPECT_EQ(header.substr(header.size() - tail.size()), tail) << header;
  // That interval's flows were taken under the fine rules.
  bool fine = false;
  for (const std::string& l : alerted) fine = fine || contains(l, "|SI0A010201|DIC0A80101|");
  EXPECT_TRUE(fine);

  ASSERT_TRUE(c.wait_for_output("change conf file to rule 2\n"));
  EXPECT_TRUE(contains(c.out(), "transaction number has exceeded the upper limit for 1 time(s),\n"
                                "by the time of "));
  EXPECT_TRUE(contains(c.out(), "network conf=" + dir.file("network2.conf") + "\n"));

  // Later flows fall under the coarse rules: three records, one transaction.
  c.send(e2e::datagram_for(program, e2e::conversations(3, 500), 2, 1));
  std::vector<std::string> coarse =
      wait_for_dump(c, [](const std::string& l) { return contains(l, "|SI0A000000|DIC0000000|"); });
  ASSERT_FALSE(coarse.empty()) << c.out();
  for (const std::string& l : coarse) {
    if (contains(l, "|SI0A000000|")) {
      EXPECT_TRUE(contains(l, "|BY1500|PK6|FL3|")) << l;
    }
  }
  EXPECT_FALSE(contains(coarse[0], "|RC"));

  EXPECT_EQ(c.stop(), 0) << c.err();
  // The hour's samples were built into it and the file saved on the way out.
  EXPECT_TRUE(contains(c.out(), "baseline modified since last save, dump to file " +
                                    baselineFile + " at "));
  std::string saved = read_file(baselineFile);
  EXPECT_EQ(saved.rfind("#Day Hour Flag Entry Aver.", 0), 0u);
  std::vector<int> counts = build_counts(saved);
  ASSERT_EQ(counts.size(), 168u);
  int rebuilt = 0;
  for (int s = 0; s < 168; ++s) {
    if (counts[s] == 2) {
      ++rebuilt;
      EXPECT_TRUE(s == how || s == (how + 1) % 168) << s;
    } else {
      EXPECT_EQ(counts[s], 1) << s;
    }
  }
  EXPECT_EQ(rebuilt, 1);
}

INSTANTIATE_TEST_SUITE_P(Collectors, BaselineE2E, testing::Values("qx_nf", "quorix_nf"));

// A rule file of the next set that has gone missing ends the collector the
// way SIGTERM does: the interval is dumped, the baseline saved, and the exit
// status is the reader's.
TEST(BaselineE2EFailure, MissingRuleFileOfTheNextSetEndsAfterALastDump) {
  e2e::TempDir dir;
  const int how = hour_of_week_now();
  const std::string baselineFile = dir.write("baseline.dat", prepared_baseline(how));
  e2e::CollectorOptions opts;
  opts.interval = kInterval;
  opts.conf = e2e::write_config(dir, baseline_config());
  opts.env["TZ"] = kTz;
  std::remove(dir.file("network2.conf").c_str());
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();

  c.send(e2e::make_v5(e2e::conversations(20, 1000), 1));
  ASSERT_TRUE(c.wait_for_output("The config file " + dir.file("network2.conf") +
                                " does NOT exist\n", 60))
      << c.out();
  EXPECT_EQ(c.stop(), 255);

  // The last dump holds the alert but announces no rule change.
  std::vector<std::string> alerted;
  for (const std::string& f : c.final_logs()) {
    std::vector<std::string> lines = e2e::dump_lines(f);
    if (!lines.empty() && contains(lines[0], "|SH20.00")) alerted = lines;
  }
  ASSERT_FALSE(alerted.empty());
  EXPECT_FALSE(contains(alerted[0], "|RC"));
  EXPECT_TRUE(contains(c.out(), "baseline modified since last save, dump to file " +
                                    baselineFile + " at "));
  std::vector<int> counts = build_counts(read_file(baselineFile));
  ASSERT_EQ(counts.size(), 168u);
  EXPECT_TRUE(counts[how] == 2 || counts[(how + 1) % 168] == 2);
}

}  // namespace
