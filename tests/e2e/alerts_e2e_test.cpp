// Alerts where operators look, on the real collectors: traffic that leaves
// and re-enters the baseline's band prints event lines, the stats file shows
// the alert state, and the alert command runs with the event's fields; the
// dump command runs per published file; a command that hangs or fails
// delays no dump and loses no record. The clock stands still at a chosen
// second (QX_FAKE_CLOCK), so the hour of the week judged is known.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::contains;
using e2e::read_file;

// Wednesday 2026-12-16 10:30:00 UTC.
constexpr int64_t kNow = 1797417000;
constexpr int kInterval = 1;
constexpr double kFactor = 60.0 / kInterval;

int hour_of_week(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return tm.tm_wday * 24 + tm.tm_hour;
}

// The hour of kNow has a band of 5 +- 1 new transactions and 1000 +- 100
// bytes per step; every other hour one no traffic here leaves.
std::string prepared_baseline() {
  const int how = hour_of_week(kNow);
  std::string text =
      "#Day Hour Flag Entry Aver.    Entry Devia.   Entry Max      Entry Min      Bytes Aver.  "
      "  Bytes Devia.   Bytes Max      Bytes Min\n";
  for (int s = 0; s < 168; ++s) {
    bool tight = s == how;
    double ta = tight ? 5 : 1e6, td = 1, ba = tight ? 1000 : 1e12, bd = tight ? 100 : 1;
    char line[256];
    snprintf(line, sizeof line,
             "%d %2d %2d %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f\n", s / 24,
             s % 24, 1, ta * kFactor, td * kFactor, ta * kFactor, ta * kFactor, ba * kFactor,
             bd * kFactor, ba * kFactor, ba * kFactor);
    text += line;
  }
  return text;
}

e2e::ConfigSpec alert_config() {
  e2e::ConfigSpec cfg;
  cfg.common["alertToSecond"] = "true";
  cfg.common["entryUpperFold"] = "2";
  cfg.common["entryLowerFold"] = "10";      // transactions never below: 5 - 10 x 1 < 0
  cfg.common["bytesUpperThreshold"] = "2,S";
  cfg.common["bytesLowerThreshold"] = "2,S";  // traffic below 800 bytes is low
  cfg.common["downMoveMin"] = "1";
  cfg.common["upMoveMin"] = "1000000";
  cfg.common["validPoints"] = "0";
  e2e::RuleSet coarse;
  coarse.network = "0.0.0.0 1 255.255.255.255 0 255 0 65535 A 3 8\n";
  cfg.rule_sets = {e2e::RuleSet{}, coarse};
  return cfg;
}

// Writes an executable script into the directory.
std::string script(const e2e::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.write(name, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

// KEY=value lines of a file.
std::map<std::string, std::string> env_file(const std::string& path) {
  std::map<std::string, std::string> kv;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// Files of a directory whose names start with prefix.
std::vector<std::string> files_named(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// The alert lines of an output, without their time.
std::vector<std::string> alert_lines(const std::string& out, const std::string& program) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  const std::string mark = " " + program + " alert: ";
  while (std::getline(in, line)) {
    size_t at = line.find(mark);
    if (at != std::string::npos) lines.push_back(line.substr(at + 1));
  }
  return lines;
}

class AlertsE2E : public testing::TestWithParam<const char*> {};

TEST_P(AlertsE2E, BandCrossingsPrintEventsFillTheGaugesAndRunTheAlertCommand) {
  const std::string program = GetParam();
  e2e::TempDir dir;
  dir.write("baseline.dat", prepared_baseline());
  std::filesystem::create_directory(dir.file("events"));
  // Each run leaves its QX_ variables in events/<kind>.<pid>, whole once named.
  script(dir, "hook.sh",
         "env | grep '^QX_' > \"$1/.tmp.$$\"\n"
         "mv \"$1/.tmp.$$\" \"$1/$QX_EVENT_KIND.$$\"\n");
  e2e::CollectorOptions opts;
  opts.program = program;
  opts.interval = kInterval;
  opts.conf = e2e::write_config(dir, alert_config());
  opts.env["TZ"] = "UTC";
  opts.env["QX_FAKE_CLOCK"] = std::to_string(kNow);
  opts.named = {"--stats-file=" + dir.file("qx.prom"), "--instance=edge",
                "--alert-command=" + dir.file("hook.sh") + " '" + dir.file("events") + "'"};
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();

  // The first step covers part of an interval only: its header says the
  // traffic is low, but no event and no gauge does. The next quiet step
  // raises the alert.
  ASSERT_TRUE(c.wait_for_output(" dump: datagrams=", 60)) << c.out();
  ASSERT_TRUE(c.wait_for_output("alert: kind=traffic_low", 60)) << c.out();
  {
    std::vector<std::string> logs = c.final_logs();
    ASSERT_FALSE(logs.empty());
    std::vector<std::string> first = e2e::dump_lines(logs[0]);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(contains(first[0], "|BL0.00,1000.00,100.00,2")) << first[0];
  }
  EXPECT_EQ(alert_lines(c.out(), program).size(), 1u) << c.out();

  // Above the band: 20 new transactions and 20000 bytes in one step.
  c.send(e2e::datagram_for(program, e2e::conversations(20, 1000), 1, 1));
  ASSERT_TRUE(c.wait_for_output("alert: kind=rule_switch", 60)) << c.out();
  // Quiet again: transactions back inside, traffic low once more.
  ASSERT_TRUE(c.wait_for_output("alert: kind=transactions_normal", 60)) << c.out();
  EXPECT_EQ(c.stop(), 0) << c.err();

  const std::string ts = "2026-12-16T10:30:00Z ";
  EXPECT_TRUE(contains(c.out(), ts + program + " alert: kind=traffic_low")) << c.out();
  const std::string p = program + " alert: ";
  const std::vector<std::string> expected = {
      p + "kind=traffic_low value=0.00 mean=1000.00 deviation=100.00 lower=800.00 "
          "upper=1200.00 rules_before=1 rules_after=1",
      p + "kind=transactions_high value=20.00 mean=5.00 deviation=1.00 lower=-5.00 "
          "upper=7.00 rules_before=1 rules_after=1",
      p + "kind=traffic_high value=20000.00 mean=1000.00 deviation=100.00 lower=800.00 "
          "upper=1200.00 rules_before=1 rules_after=1",
      p + "kind=rule_switch value=20.00 mean=5.00 deviation=1.00 lower=-5.00 upper=7.00 "
          "rules_before=1 rules_after=2",
      p + "kind=transactions_normal value=0.00 mean=5.00 deviation=1.00 lower=-5.00 "
          "upper=7.00 rules_before=2 rules_after=2",
      p + "kind=traffic_low value=0.00 mean=1000.00 deviation=100.00 lower=800.00 "
          "upper=1200.00 rules_before=2 rules_after=2",
  };
  EXPECT_EQ(alert_lines(c.out(), program), expected) << c.out();

  // The gauges after the last step, labelled with the instance.
  const std::string prom = read_file(dir.file("qx.prom"));
  const std::string who = "{collector=\"" + program + "\",quorix_instance=\"edge\"";
  for (const std::string& sample : {
           "quorix_rule_set" + who + "} 2\n",
           "quorix_alert_active" + who + ",kind=\"traffic_low\"} 1\n",
           "quorix_alert_active" + who + ",kind=\"traffic_high\"} 0\n",
           "quorix_alert_active" + who + ",kind=\"transactions_high\"} 0\n",
           "quorix_alerts_total" + who + ",kind=\"traffic_low\"} 2\n",
           "quorix_alerts_total" + who + ",kind=\"traffic_high\"} 1\n",
           "quorix_alerts_total" + who + ",kind=\"transactions_high\"} 1\n",
           "quorix_alerts_total" + who + ",kind=\"transactions_low\"} 0\n",
           "quorix_rule_switches_total" + who + "} 1\n",
           "quorix_baseline_mean" + who + ",measure=\"transactions\"} 5.000000\n",
           "quorix_baseline_deviation" + who + ",measure=\"bytes\"} 100.000000\n",
           "quorix_hook_failures_total" + who + ",hook=\"alert\"} 0\n",
           "quorix_datagrams_received_total" + who + "} 1\n",
       }) {
    EXPECT_TRUE(contains(prom, sample)) << sample << "\n" << prom;
  }

  // The alert command ran once per event, with the event's fields.
  const std::string events = dir.file("events");
  EXPECT_EQ(files_named(events, "traffic_low.").size(), 2u);
  EXPECT_EQ(files_named(events, "rule_switch.").size(), 1u);
  std::vector<std::string> high = files_named(events, "transactions_high.");
  ASSERT_EQ(high.size(), 1u);
  std::map<std::string, std::string> kv = env_file(high[0]);
  EXPECT_EQ(kv["QX_EVENT_KIND"], "transactions_high");
  EXPECT_EQ(kv["QX_EVENT_TIME"], "2026-12-16T10:30:00Z");
  EXPECT_EQ(kv["QX_COLLECTOR"], program);
  EXPECT_EQ(kv["QX_INSTANCE"], "edge");
  EXPECT_EQ(kv["QX_VALUE"], "20.00");
  EXPECT_EQ(kv["QX_MEAN"], "5.00");
  EXPECT_EQ(kv["QX_DEVIATION"], "1.00");
  EXPECT_EQ(kv["QX_LOWER"], "-5.00");
  EXPECT_EQ(kv["QX_UPPER"], "7.00");
  EXPECT_EQ(kv["QX_RULES_BEFORE"], "1");
  EXPECT_EQ(kv["QX_RULES_AFTER"], "1");
  EXPECT_EQ(kv["QX_EVENT_LINE"], ts + expected[1]);
  std::vector<std::string> sw = files_named(events, "rule_switch.");
  ASSERT_EQ(sw.size(), 1u);
  EXPECT_EQ(env_file(sw[0])["QX_RULES_AFTER"], "2");
}

INSTANTIATE_TEST_SUITE_P(Collectors, AlertsE2E, testing::Values("qx_nf", "quorix_nf"));

// Counters lines of an output: name=value fields of each, in order.
std::vector<std::map<std::string, std::string>> dump_fields(const std::string& out) {
  std::vector<std::map<std::string, std::string>> all;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!contains(line, " dump: datagrams=")) continue;
    std::map<std::string, std::string> f;
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      size_t eq = w.find('=');
      if (eq != std::string::npos) f[w.substr(0, eq)] = w.substr(eq + 1);
    }
    all.push_back(f);
  }
  return all;
}

// The dump command runs with each published file's path and counters; one
// that hangs is killed with what it started after its time limit, and runs
// beyond what may run or wait at once are dropped; meanwhile every interval
// is published with all its records.
TEST(HooksE2E, HangingCommandDelaysNoDumpAndLosesNoRecord) {
  e2e::TempDir dir;
  std::filesystem::create_directory(dir.file("seen"));
  // Records which file it was given, then hangs in a child of its own (so
  // the kill has to reach the whole group).
  script(dir, "slow.sh",
         "printf '%s %s %s\\n' \"$QX_FILE\" \"$QX_RECORDS\" \"$QX_KEPT\" > \"$1/.t.$$\"\n"
         "mv \"$1/.t.$$\" \"$1/file.$$\"\n"
         "sleep 1000 &\n"
         "echo $! > \"$1/sleep.$$\"\n"
         "wait\n");
  e2e::CollectorOptions opts;
  opts.interval = 1;
  opts.named = {"--dump-command=" + dir.file("slow.sh") + " " + dir.file("seen"),
                "--hook-timeout=10"};
  opts.env["TZ"] = "UTC";
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();

  // One datagram per interval, each with its own source address, over more
  // intervals than commands may run or wait at once.
  constexpr int kDatagrams = 16;
  size_t dumps_seen = 0;
  for (int i = 0; i < kDatagrams; ++i) {
    c.send(e2e::make_v5(e2e::conversations(3, 100, 0x0B000000 + 0x100 * static_cast<uint32_t>(i)),
                        static_cast<uint32_t>(i * 3)));
    ASSERT_TRUE(c.wait_drained());
    // the next dump line, before the next datagram
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (dump_fields(c.out()).size() <= dumps_seen &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(dump_fields(c.out()).size(), dumps_seen) << c.out();
    dumps_seen = dump_fields(c.out()).size();
  }
  EXPECT_EQ(c.stop(), 0) << c.err();

  // Every record is in some published file.
  std::set<std::string> sources;
  for (const std::string& f : c.final_logs())
    for (const std::string& l : e2e::dump_lines(f))
      if (l.find("|SI0B") != std::string::npos) sources.insert(l.substr(l.find("|SI0B"), 12));
  EXPECT_EQ(sources.size(), static_cast<size_t>(kDatagrams) * 3);

  // The command saw published files with their counters; hanging runs were
  // killed (counted as failures), others dropped while too many waited.
  std::vector<std::string> seen = files_named(dir.file("seen"), "file.");
  ASSERT_FALSE(seen.empty());
  std::set<std::string> logs;
  for (const std::string& f : c.final_logs()) logs.insert(f);
  for (const std::string& s : seen) {
    std::istringstream in(read_file(s));
    std::string file, recs, kept;
    in >> file >> recs >> kept;
    EXPECT_TRUE(logs.count(file)) << file;
    EXPECT_EQ(file[0], '/');
  }
  uint64_t failed = 0, dropped = 0;
  for (auto& f : dump_fields(c.out())) {
    failed += std::stoull(f["hooks_failed"]);
    dropped += std::stoull(f["hooks_dropped"]);
  }
  EXPECT_GT(failed, 0u) << c.out();
  EXPECT_TRUE(contains(c.err(), "qx_nf: dump command " + dir.file("slow.sh") +
                                    ": killed after the time limit of 10 s"))
      << c.err();
  EXPECT_GT(dropped, 0u) << c.out();
  // Nothing a run started is left behind.
  std::vector<std::string> sleeps = files_named(dir.file("seen"), "sleep.");
  EXPECT_FALSE(sleeps.empty());
  for (const std::string& s : sleeps) {
    // gone, or a zombie its new parent has not reaped yet
    const std::string stat = read_file("/proc/" + std::to_string(std::stol(read_file(s))) + "/stat");
    const size_t paren = stat.rfind(')');
    EXPECT_TRUE(paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0) << stat;
  }
}

}  // namespace
