// Alert fields, rule switching and the alternative hour.
#include "output/dump.h"
#include "tests/unit/baseline_fixture.h"

using namespace bltest;

namespace {

// Hour-of-week slot day * 24 + hour, with day 1 for Monday: slot 34.
constexpr int kMon10 = 1 * 24 + 10;

// Epoch seconds of a clock time on Monday 2026-03-02, taken through local_epoch.
int64_t mon(int h, int mi, int s) { return local_epoch(2026, 3, 2, h, mi, s); }

class BaselineAlert : public BaselineTest {
 protected:
  // Every test starts the clock at 10:30 and gives the Monday 10h slot one build with the figures
  // below, so with folds of 2 the transaction band is 80..120. Three rule sets of empty rule files
  // are installed so that a switch to any of them can read its files. Higher set indices hold
  // coarser rules.
  void SetUp() override {
    BaselineTest::SetUp();
    start_at(mon(10, 30, 0));
    // Mean 100, deviation 10 for transactions; 1000 / 100 for bytes.
    bl.table().set_builds(kMon10, 1);
    bl.table().edit(kMon10).trans_mean = 100;
    bl.table().edit(kMon10).trans_devia = 10;
    bl.table().edit(kMon10).bytes_mean = 1000;
    bl.table().edit(kMon10).bytes_devia = 100;
    // Three rule sets made of empty (valid) rule files.
    bl.clear_rule_sets();
    for (int k = 0; k < 3; ++k) {
      std::string n = path("net" + std::to_string(k)), p = path("port" + std::to_string(k)),
                  o = path("kopt" + std::to_string(k));
      write_text(n, "# no rules\n");
      write_text(p, "# no rules\n");
      write_text(o, "# no options\n");
      bl.add_rule_set(n, p, o);
    }
  }

  // One evaluation against the current hour's own baseline; returns stdout.
  std::string apply(double trans, double bytes = 1000) {
    bl.samples().set_counts(trans, bytes);
    // Fields from an earlier step are cleared, so each check sees only the fields of this step.
    bl.set_header_fields({}, {});
    testing::internal::CaptureStdout();
    // status_ keeps the value that apply returned, which the unreadable-file test inspects.
    status_ = bl.apply(g_rs, false);
    return testing::internal::GetCapturedStdout();
  }
  // 0 after a normal evaluation; the unreadable-file test expects -1 when the new set cannot be
  // read.
  int status_ = 0;
};

// One row: the count, the upper and lower folds, the expected side (1 high, -1 low, 0 inside) and
// the field the step must leave.
struct EntryCase {
  double count;
  double upperFold;
  double lowerFold;
  int flag;
  const char* msg;
};

// Each row's limit is 100 plus or minus fold × 10. Fold 1.5 puts the upper limit at 115, so 116 is
// high, and the lower limit at 85, so 84 is low. A count exactly on a limit raises nothing. The
// field shows the count, the mean and the deviation with two decimals.
TEST_F(BaselineAlert, TransactionFieldsAsATable) {
  const EntryCase cases[] = {
      {121, 2, 2, 1, "|SH121.00,100.00,10.00,2"},
      {120, 2, 2, 0, ""},  // exactly on the upper limit
      {116, 1.5, 2, 1, "|SH116.00,100.00,10.00,1"},
      {131, 2.9999999, 2, 1, "|SH131.00,100.00,10.00,3"},
      {79.5, 2, 2, -1, "|SL79.50,100.00,10.00,2"},
      {80, 2, 2, 0, ""},  // exactly on the lower limit
      {84, 2, 1.5, -1, "|SL84.00,100.00,10.00,1"},
      {100, 2, 2, 0, ""},
  };
  for (const EntryCase& c : cases) {
    bl.settings().entry_upper_fold = c.upperFold;
    bl.settings().entry_lower_fold = c.lowerFold;
    bl.set_header_fields({}, {});
    apply(c.count);
    EXPECT_EQ(bl.alert_state().transactions_side(), c.flag) << c.count;
    if (c.flag != 0) {
      EXPECT_EQ(qxtest::entry_alert_field(bl), c.msg) << c.count;
    }
    EXPECT_EQ(bl.alert_state().traffic_side(), 0);
    // The counters are cleared after every row, since three high rows in a row would otherwise
    // switch the rule set and change what the later rows see.
    bl.reset_switch_counts();
  }
}

// Two steps of 121 count as above the limit, and 120, exactly on it, counts as neither and clears
// both counters. Steps of 110, inside the band, count as below, and 120 clears those too.
TEST_F(BaselineAlert, CountOnTheUpperLimitResetsBothCounters) {
  apply(121);
  apply(121);
  EXPECT_EQ(bl.steps_above(), 2u);
  apply(120);
  EXPECT_EQ(bl.steps_above(), 0u);
  EXPECT_EQ(bl.steps_below(), 0u);
  apply(110);
  apply(110);
  EXPECT_EQ(bl.steps_below(), 2u);
  apply(120);
  EXPECT_EQ(bl.steps_below(), 0u);
}

struct ByteCase {
  double bytes;
  int useAbsUpper;
  double absUpper;
  int useAbsLower;
  double absLower;
  int flag;
  const char* msg;
};

// With folds 2 and 1.5 the byte band is 850..1200: 1201 is high, 1200 is not, and 849 is low. An
// absolute limit replaces its side of the band: 600 exceeds an absolute upper limit of 500, and
// 100 lies under an absolute lower limit of 200.
TEST_F(BaselineAlert, ByteFieldsAsATable) {
  bl.settings().bytes_upper_fold = 2;
  bl.settings().bytes_lower_fold = 1.5;
  const ByteCase cases[] = {
      {1201, 0, 0, 0, 0, 1, "|BH1201.00,1000.00,100.00,2"},
      {1200, 0, 0, 0, 0, 0, ""},
      {849, 0, 0, 0, 0, -1, "|BL849.00,1000.00,100.00,1"},
      // The absolute threshold replaces mean and deviation, which the field
      // still shows.
      {600, 1, 500, 1, 0, 1, "|BH600.00,1000.00,100.00,2"},
      {1e9, 1, 2e9, 0, 0, 0, ""},
      {100, 0, 0, 1, 200, -1, "|BL100.00,1000.00,100.00,1"},
      {900, 0, 0, 1, 200, 0, ""},
      // Above the upper and below the lower limit at once: low wins.
      {600, 1, 500, 1, 700, -1, "|BL600.00,1000.00,100.00,1"},
  };
  for (const ByteCase& c : cases) {
    bl.settings().use_abs_bytes_upper = c.useAbsUpper;
    bl.settings().abs_bytes_upper = c.absUpper;
    bl.settings().use_abs_bytes_lower = c.useAbsLower;
    bl.settings().abs_bytes_lower = c.absLower;
    bl.set_header_fields({}, {});
    // 100 transactions equal their mean, so only the byte side can move.
    apply(100, c.bytes);
    EXPECT_EQ(bl.alert_state().traffic_side(), c.flag) << c.bytes;
    if (c.flag != 0) {
      EXPECT_EQ(qxtest::traffic_alert_field(bl), c.msg) << c.bytes;
    }
    EXPECT_EQ(bl.alert_state().transactions_side(), 0);
  }
}

// A switch needs three high steps in a row. Afterwards set 1 is in force, a change is pending and
// both counters are cleared. The field and the message number the sets from one ("|RC1,2", "rule
// 2").
TEST_F(BaselineAlert, ThreeHighStepsSwitchToTheNextCoarserSet) {
  apply(121);
  apply(121);
  apply(110);  // a calmer step in between starts the count again
  apply(121);
  apply(121);
  // After two high steps in a row nothing has switched yet.
  EXPECT_EQ(bl.rule_in_force(), 0);
  EXPECT_EQ(bl.steps_above(), 2u);
  std::string out = apply(121);
  EXPECT_EQ(bl.rule_in_force(), 1);
  EXPECT_TRUE(bl.rule_change_pending());
  EXPECT_EQ(qxtest::rule_change_field(bl), "|RC1,2\n");
  EXPECT_EQ(qxtest::entry_alert_field(bl), "|SH121.00,100.00,10.00,2");
  EXPECT_EQ(bl.steps_above(), 0u);
  EXPECT_EQ(bl.steps_below(), 0u);
  // The time shown is the clock set at the start, since apply does not move it; the files follow
  // in the order network, port, keyopts.
  EXPECT_TRUE(Contains(out, "transaction number has exceeded the upper limit for 3 time(s),\n"
                             "by the time of Mon Mar  2 10:30:00 2026\n"
                             "The program is going to change conf files.\n"
                             "change conf file to rule 2\n"
                             "network conf=" + path("net1") + "\n"));
  EXPECT_TRUE(Contains(out, "port conf=" + path("port1") + "\n"));
  EXPECT_TRUE(Contains(out, "keyopts conf=" + path("kopt1") + "\n"));
  EXPECT_LT(out.find("network conf="), out.find("port conf="));
  EXPECT_LT(out.find("port conf="), out.find("keyopts conf="));
}

// Set 2 is the coarsest of the three.
TEST_F(BaselineAlert, CoarsestSetRefusesAndRepeatsAfterEveryThreeSteps) {
  bl.set_rule_in_force(2);
  const char* refusal =
      "The system is using the rules with the coarstest granuality.\nCan't switch to lower "
      "rules.\n";
  std::string out;
  // After two high steps the counter has not reached three, so there is no refusal yet.
  for (int i = 0; i < 2; ++i) out += apply(130);
  EXPECT_TRUE(Lacks(out, refusal));
  out = apply(130);
  EXPECT_TRUE(Contains(out, refusal));
  EXPECT_FALSE(bl.rule_change_pending());
  EXPECT_EQ(bl.rule_in_force(), 2);
  // The refusal still clears the counter, so the next refusal needs three more high steps.
  EXPECT_EQ(bl.steps_above(), 0u);
  apply(130);
  apply(130);
  EXPECT_TRUE(Contains(apply(130), refusal));
}

// From set 1, five calm steps go back to set 0. Steps of 50 and of 110 both count as calm, and on
// a coarser set the low count of 50 leaves no field.
TEST_F(BaselineAlert, FiveCalmStepsSwitchBackWithoutALowField) {
  bl.set_rule_in_force(1);
  for (int i = 0; i < 4; ++i) apply(i % 2 ? 110 : 50);  // 50 is below the lower limit
  EXPECT_EQ(bl.alert_state().transactions_side(), 0);  // no low field on a coarser set
  EXPECT_EQ(bl.rule_in_force(), 1);
  std::string out = apply(110);
  EXPECT_EQ(bl.rule_in_force(), 0);
  // The field reads "|RC2,1", going from the second set back to the first, numbered from one.
  EXPECT_EQ(qxtest::rule_change_field(bl), "|RC2,1\n");
  EXPECT_TRUE(bl.rule_change_pending());
  EXPECT_TRUE(Contains(out, "entry number has been below the lower limit for 5 minute(s),\n"
                             "by the time Mon Mar  2 10:30:00 2026\n"
                             " The program is going to change conf file.\n"
                             "change conf file to rule 1\nnetwork conf=" +
                             path("net0") + "\n"));
  EXPECT_EQ(bl.steps_below(), 0u);
}

// At set 0 there is nothing finer, so five calm steps print the refusal and clear the counter
// without any change.
TEST_F(BaselineAlert, FinestSetRefusesToGoFiner) {
  std::string out;
  for (int i = 0; i < 5; ++i) out += apply(100);
  EXPECT_TRUE(Contains(out, "The system is using the rules with the finest granuality.\n"
                             "Can't switch to higher rules.\n"));
  EXPECT_EQ(bl.rule_in_force(), 0);
  EXPECT_FALSE(bl.rule_change_pending());
  EXPECT_EQ(bl.steps_below(), 0u);
}

// A rule file of the new set that cannot be read hands the reader's status
// to the collector, which ends as at SIGTERM; the set in force stays and no
// rule change is announced.
TEST_F(BaselineAlert, UnreadableRuleFileReturnsTheReadersStatus) {
  // Set 1, the set the first switch goes to, gets a network file that does not exist; the port and
  // option files of every set are still the ones written in SetUp.
  bl.clear_rule_sets();
  for (int k = 0; k < 3; ++k) {
    std::string n = k == 1 ? path("absent.net") : path("net" + std::to_string(k));
    bl.add_rule_set(n, path("port" + std::to_string(k)), path("kopt" + std::to_string(k)));
  }
  apply(121);
  EXPECT_EQ(status_, 0);
  apply(121);
  EXPECT_EQ(status_, 0);
  std::string out = apply(121);
  // The third high step tries set 1 ("rule 2"), cannot read its network file, and apply returns
  // -1. Set 0 stays in force and no change field is left.
  EXPECT_EQ(status_, -1);
  EXPECT_TRUE(Contains(out, "change conf file to rule 2\n")) << out;
  EXPECT_EQ(bl.rule_in_force(), 0);
  EXPECT_FALSE(bl.rule_change_pending());
  EXPECT_EQ(qxtest::rule_change_field(bl), "");
}

TEST_F(BaselineAlert, AlternativeHourSearchesBackwardsAndWraps) {
  // After restart_baseline no slot is built here, so the search returns -1 and the figures of the
  // alternative stay at zero.
  qxtest::restart_baseline(bl);
  bl.set_duration_factor(1);
  EXPECT_EQ(bl.search_alternative(0, 0), -1);
  EXPECT_EQ(bl.alternative().trans_mean, 0);

  // Slot 166 is Saturday 22h.
  bl.table().set_builds(166, 1);
  bl.table().edit(166).trans_mean = 6;
  bl.table().set_builds(167, 2);  // Saturday 23h
  bl.table().edit(167).trans_mean = 7;
  bl.table().edit(167).trans_devia = 0.5;
  bl.table().edit(167).bytes_mean = 70;
  bl.table().edit(167).bytes_devia = 5;
  bl.table().set_builds(0, 1);  // the hour itself is never its own alternative
  testing::internal::CaptureStdout();
  // The search for slot 0 goes backwards, wraps to 167 before it reaches 166, and copies the four
  // figures of slot 167 into alternative().
  EXPECT_EQ(bl.search_alternative(0, 0), 167);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Found alternative baseline for Day 0, Hour 0\n");
  EXPECT_DOUBLE_EQ(bl.alternative().trans_mean, 7);
  EXPECT_DOUBLE_EQ(bl.alternative().trans_devia, 0.5);
  EXPECT_DOUBLE_EQ(bl.alternative().bytes_mean, 70);
  EXPECT_DOUBLE_EQ(bl.alternative().bytes_devia, 5);

  bl.table().set_builds(28, 1);  // Monday 4h, the hour before Monday 5h
  testing::internal::CaptureStdout();
  // Monday 5h is slot 29, and the backward search meets slot 28 first.
  EXPECT_EQ(bl.search_alternative(1, 5), 28);
  testing::internal::GetCapturedStdout();
}

// At the start the hour's own slot is used, and no alternative hour is set.
TEST_F(BaselineAlert, StartUpReportsOwnOrAlternativeHour) {
  testing::internal::CaptureStdout();
  bl.find_start_hour();  // Monday 10h has its own baseline
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "initialize: baseline for Day 1, Hour 10 found\n");
  EXPECT_EQ(bl.alternative_hour(), -1);

  // Tuesday 2h is slot 50. Walking back from it, the first built slot is 34, the Monday 10h slot
  // from SetUp.
  qx_clock::set_fake(local_epoch(2026, 3, 3, 2, 0, 0));  // Tuesday 2h
  testing::internal::CaptureStdout();
  bl.find_start_hour();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "initialize: baseline for Day 2, Hour 2 unavailable\n"
            "Found alternative baseline for Day 2, Hour 2\n"
            "initialize: alternative baseline found: Day 1, Hour 10\n");
  EXPECT_EQ(bl.alternative_hour(), kMon10);

  // v9 at a higher debug level shows the start-up hour's values.
  bl.settings().v9 = true;
  bl.settings().debug_level = 2;
  // A factor of 0.1 is what a 600-second interval gives in the build tests, and the header line
  // shows 600.0 seconds.
  bl.set_duration_factor(0.1);
  qx_clock::set_fake(mon(10, 5, 0));
  testing::internal::CaptureStdout();
  bl.find_start_hour();
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(), "========  baseline for day 1, hour 10 during 600.0 seconds ========\n"
                        "trans_aver:\t\t100.000000\n"));
}

TEST_F(BaselineAlert, HourWithoutBaselineUsesThePreviousHourThroughTheStep) {
  // Monday 11h has none; the step at its start falls back on 10h.
  bl.samples().restart(1, 10);
  testing::internal::CaptureStdout();
  qx_clock::set_fake(mon(11, 0, 59));
  bl.samples().set_counts(125, 0);
  bl.step(g_rs);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "baseline for Day 1, Hour 11 not found, at Mon Mar  2 11:00:59 2026\n"
                             "Found alternative baseline for Day 1, Hour 11\n"));
  EXPECT_EQ(bl.alternative_hour(), kMon10);
  EXPECT_EQ(qxtest::entry_alert_field(bl), "|SH125.00,100.00,10.00,2");

  // Later steps of the hour keep using it.
  bl.alert_state().clear_header();
  qx_clock::set_fake(mon(11, 1, 59));
  bl.samples().set_counts(130, 0);
  bl.step(g_rs);
  EXPECT_EQ(qxtest::entry_alert_field(bl), "|SH130.00,100.00,10.00,2");

  // With no hour built at all nothing is evaluated (and too few samples
  // keep 11h unbuilt).
  qxtest::restart_baseline(bl);
  // After restart_baseline, valid_points of 10 means the lone sample at 11:31:59 cannot build hour
  // 11, so even huge counts are not judged.
  bl.settings().valid_points = 10;
  start_at(mon(11, 30, 0));
  testing::internal::CaptureStdout();
  bl.find_start_hour();
  step_at(mon(11, 31, 59), 1e6, 1e12);
  out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "initialize: alternative baseline not found.\n"));
  EXPECT_EQ(bl.alert_state().transactions_side(), 0);
  EXPECT_EQ(bl.alert_state().traffic_side(), 0);
  testing::internal::CaptureStdout();
  // At 12:00:59 hour 12 has neither its own build nor an alternative, so again nothing is judged.
  step_at(mon(12, 0, 59), 1e6, 1e12);
  out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "Alternative baseline for Day 1, Hour 12 not found.\n"));
  EXPECT_EQ(bl.alert_state().transactions_side(), 0);
}

// The first step (100, inside the band) is stored. Three steps of 500 are stored, and the third
// switches to set 1; from then on steps store no sample.
TEST_F(BaselineAlert, NoSamplesAreTakenAfterASwitchToACoarserSet) {
  step_at(mon(10, 31, 59), 100);
  EXPECT_EQ(bl.samples().size(), 1u);
  for (int m = 32; m < 35; ++m) step_at(mon(10, m, 59), 500);
  EXPECT_EQ(bl.rule_in_force(), 1);
  EXPECT_EQ(bl.samples().size(), 4u);
  step_at(mon(10, 35, 59), 500);
  EXPECT_EQ(bl.samples().size(), 4u);
}

TEST_F(BaselineAlert, V9DiagnosticsOfTheEvaluation) {
  // At v9 and debug level 3 each crossed limit prints a line with the count and the limit: 121
  // against 120, and at set 1 the count 50 against the lower limit 80.
  bl.settings().v9 = true;
  bl.settings().debug_level = 3;
  std::string out = apply(121, 2000);
  EXPECT_TRUE(Contains(out, "traffic volume exceeds upper limit at Mon Mar  2 10:30:00 2026\n"));
  EXPECT_TRUE(Contains(out, "transaction number exceeds the upper limit, at Mon Mar  2 10:30:00 "
                             "2026\nCount: 121.000000,\tupper limit: 120.000000\n"));
  bl.set_rule_in_force(1);
  out = apply(50, 10);
  EXPECT_TRUE(Contains(out, "traffic volume is below the lower limit at "));
  EXPECT_TRUE(Contains(out, "transaction number is below the lower limit, at Mon Mar  2 "
                             "10:30:00 2026\ncount: 50.000000,\tlower limit: 80.000000\n"));
  // Without v9 the same high step prints no such line.
  bl.settings().v9 = false;
  out = apply(121, 2000);
  EXPECT_TRUE(Lacks(out, "exceeds"));
}

}  // namespace
