// Operator events of the baseline: raised when a measure leaves its band or
// changes side, once when it returns, one per rule switch; nothing from the
// partial first step after a start; the event line and the stats file's
// alert families.
#include <set>
#include <sstream>
#include <vector>

#include "base/alert_status.h"
#include "collector/hook_runner.h"
#include "collector/status_lines.h"
#include "metrics/collector_stats.h"
#include "tests/unit/baseline_fixture.h"

using namespace bltest;

namespace {

constexpr int kMon10 = 1 * 24 + 10;

int64_t mon(int h, int mi, int s) { return local_epoch(2026, 3, 2, h, mi, s); }

class AlertEvents : public BaselineTest {
 protected:
  void SetUp() override {
    BaselineTest::SetUp();
    start_at(mon(10, 30, 0));
    // Transactions 100 +- 10, bytes 1000 +- 100; folds 2: bands 80..120, 800..1200.
    bl.table().set_builds(kMon10, 1);
    bl.table().edit(kMon10).trans_mean = 100;
    bl.table().edit(kMon10).trans_devia = 10;
    bl.table().edit(kMon10).bytes_mean = 1000;
    bl.table().edit(kMon10).bytes_devia = 100;
    bl.clear_rule_sets();
    for (int k = 0; k < 2; ++k) {
      std::string n = path("net" + std::to_string(k)), p = path("port" + std::to_string(k)),
                  o = path("kopt" + std::to_string(k));
      write_text(n, "# no rules\n");
      write_text(p, "# no rules\n");
      write_text(o, "# no options\n");
      bl.add_rule_set(n, p, o);
    }
  }

  // One evaluation; the kinds of the events it raised, space-separated.
  std::string apply(double trans, double bytes) {
    bl.samples().set_counts(trans, bytes);
    testing::internal::CaptureStdout();
    bl.apply(g_rs, false);
    testing::internal::GetCapturedStdout();
    std::string kinds;
    for (const AlertEvent& e : bl.alert_state().take_events())
      kinds += std::string(kinds.empty() ? "" : " ") + alert_kind_name(e.kind);
    return kinds;
  }
};

TEST_F(AlertEvents, RaisedOnEnteringOrChangingSideEndedOnReturn) {
  struct Step {
    double trans, bytes;
    const char* kinds;
  };
  const Step steps[] = {
      {110, 1000, ""},
      {121, 1000, "transactions_high"},
      {125, 1300, "traffic_high"},  // transactions still high: nothing new for them
      {110, 1000, "transactions_normal traffic_normal"},
      {50, 700, "transactions_low traffic_low"},
      {121, 1300, "transactions_high traffic_high"},
      {121, 1300, ""},
      {121, 1300, "rule_switch"},  // the third step above moves to the coarser set
      {50, 1000, "transactions_normal traffic_normal"},  // no low transactions when coarser
  };
  for (const Step& s : steps) {
    EXPECT_EQ(apply(s.trans, s.bytes), s.kinds) << s.trans << " " << s.bytes;
  }
  const AlertStatus& st = bl.alert_state().status();
  EXPECT_EQ(st.rule_set, 2);
  EXPECT_EQ(st.transactions_high, 2u);
  EXPECT_EQ(st.transactions_low, 1u);
  EXPECT_EQ(st.traffic_high, 2u);
  EXPECT_EQ(st.traffic_low, 1u);
  EXPECT_EQ(st.rule_switches, 1u);
  EXPECT_EQ(st.traffic, 0);
  EXPECT_EQ(st.transactions, 0);
  EXPECT_DOUBLE_EQ(st.trans_upper, 120);
  EXPECT_DOUBLE_EQ(st.bytes_lower, 800);
}

TEST_F(AlertEvents, RuleSwitchCarriesTheStepAndBothSets) {
  bl.settings().upper_duration = 1;
  bl.samples().set_counts(150, 1000);
  testing::internal::CaptureStdout();
  bl.apply(g_rs, false);
  testing::internal::GetCapturedStdout();
  std::vector<AlertEvent> ev = bl.alert_state().take_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].kind, AlertKind::RuleSwitch);
  EXPECT_EQ(alert_line("qx_nf", ev[1]),
            "2026-03-02T10:30:00Z qx_nf alert: kind=rule_switch value=150.00 mean=100.00 "
            "deviation=10.00 lower=80.00 upper=120.00 rules_before=1 rules_after=2\n");
  EXPECT_EQ(ev[0].rules_after, 1);
}

// The first step after a start covers only part of its span: the header
// keeps its field, but no event is raised and no gauge moves.
TEST_F(AlertEvents, FirstStepAfterStartIsPartial) {
  step_at(mon(10, 31, 0), 100, 100);  // traffic far below
  EXPECT_EQ(bl.alert_state().traffic_side(), -1);
  EXPECT_TRUE(bl.alert_state().take_events().empty());
  EXPECT_FALSE(bl.alert_state().status().judged);
  EXPECT_EQ(bl.alert_state().status().traffic, 0);
  step_at(mon(10, 31, 1), 100, 100);
  std::vector<AlertEvent> ev = bl.alert_state().take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, AlertKind::TrafficLow);
  EXPECT_EQ(bl.alert_state().status().traffic, -1);
  EXPECT_TRUE(bl.alert_state().status().judged);
}

// Every sample line sits under its own family's TYPE line, each family once.
void expect_grouped(const std::string& text) {
  std::istringstream in(text);
  std::string line, family;
  std::set<std::string> families;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(families.insert(family).second) << family;
      continue;
    }
    if (line[0] == '#') continue;
    EXPECT_EQ(line.rfind(family + "{", 0), 0u) << line;
  }
}

TEST(AlertMetrics, GaugesCountersAndHookFamiliesWithTheInstanceLabel) {
  AlertStatus s;
  s.rule_set = 2;
  s.traffic = -1;
  s.transactions = 1;
  s.traffic_low = 3;
  s.rule_switches = 1;
  const std::string labels = prometheus_labels("qx_nf", "edge \"a\"");
  EXPECT_EQ(labels, "collector=\"qx_nf\",quorix_instance=\"edge \\\"a\\\"\"");
  std::string text = alert_metrics_text(labels, s);
  for (const std::string& want : {
           "quorix_rule_set{" + labels + "} 2\n",
           "quorix_alert_active{" + labels + ",kind=\"traffic_low\"} 1\n",
           "quorix_alert_active{" + labels + ",kind=\"traffic_high\"} 0\n",
           "quorix_alert_active{" + labels + ",kind=\"transactions_high\"} 1\n",
           "quorix_alerts_total{" + labels + ",kind=\"traffic_low\"} 3\n",
           "quorix_rule_switches_total{" + labels + "} 1\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << text;
  }
  // no band before the first judged step
  EXPECT_EQ(text.find("quorix_baseline_mean"), std::string::npos);
  s.judged = true;
  s.bytes_mean = 1000;
  text = alert_metrics_text(labels, s);
  EXPECT_NE(text.find("quorix_baseline_mean{" + labels + ",measure=\"bytes\"} 1000.000000\n"),
            std::string::npos);

  HookRunner::Counts a{5, 1, 2}, d{7, 0, 0};
  const std::string hooks = hook_metrics_text(labels, &a, &d);
  EXPECT_NE(hooks.find("quorix_hook_runs_total{" + labels + ",hook=\"dump\"} 7\n"),
            std::string::npos);
  EXPECT_NE(hooks.find("quorix_hooks_dropped_total{" + labels + ",hook=\"alert\"} 2\n"),
            std::string::npos);
  EXPECT_EQ(hook_metrics_text(labels, nullptr, nullptr), "");
  CounterTotals t;
  expect_grouped(prometheus_text("qx_nf", t, "edge") + text + hooks);
}

}  // namespace
