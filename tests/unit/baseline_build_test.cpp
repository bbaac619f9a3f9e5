// Sampling gate, hourly building, blending, freezing and termination.
#include <cmath>

#include "tests/unit/baseline_fixture.h"

using namespace bltest;

namespace {

constexpr int kMon10 = 1 * 24 + 10;  // Monday 10h

class BaselineBuild : public BaselineTest {};

// Monday 2026-03-02, UTC.
int64_t mon(int h, int mi, int s) { return local_epoch(2026, 3, 2, h, mi, s); }

TEST_F(BaselineBuild, HourOfTenTwentyThirtyBuildsMeanDeviationMaxMin) {
  start_at(mon(10, 0, 30));
  step_at(mon(10, 1, 59), 10, 1000);
  step_at(mon(10, 2, 59), 20, 3000);
  step_at(mon(10, 3, 59), 30, 5000);
  EXPECT_EQ(bl.minSaved, 3u);

  testing::internal::CaptureStdout();
  step_at(mon(11, 0, 59), 7, 70);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(Contains(out, "Collection for day 1, hour 10 finish at Mon Mar  2 11:00:59 2026\n"));
  EXPECT_TRUE(Contains(out, "Entries for day 1, hour 10 are complete. Ready for baseline "
                             "building.\n"));
  EXPECT_EQ(bl.build_flag[kMon10], 1u);
  EXPECT_DOUBLE_EQ(bl.trans_aver_baseline[kMon10], 20);
  EXPECT_DOUBLE_EQ(bl.trans_devia_baseline[kMon10], 10);
  EXPECT_DOUBLE_EQ(bl.trans_max_baseline[kMon10], 30);
  EXPECT_DOUBLE_EQ(bl.trans_min_baseline[kMon10], 10);
  EXPECT_DOUBLE_EQ(bl.bytes_aver_baseline[kMon10], 3000);
  EXPECT_DOUBLE_EQ(bl.bytes_devia_baseline[kMon10], 2000);
  EXPECT_DOUBLE_EQ(bl.bytes_max_baseline[kMon10], 5000);
  EXPECT_DOUBLE_EQ(bl.bytes_min_baseline[kMon10], 1000);

  // The step that built the hour is the first sample of the next one, which
  // has no baseline and falls back on the hour just built.
  EXPECT_EQ(bl.lastHour, 11u);
  EXPECT_EQ(bl.minSaved, 1u);
  EXPECT_DOUBLE_EQ(bl.transForMin[0], 7);
  EXPECT_TRUE(Contains(out, "baseline for Day 1, Hour 11 not found, at Mon Mar  2 11:00:59 "
                             "2026\nFound alternative baseline for Day 1, Hour 11\n"));
  EXPECT_EQ(bl.altnBaselineHr, kMon10);
  EXPECT_EQ(bl.trans_count, 0);
  EXPECT_EQ(bl.byte_count, 0);

  // The build was saved at once.
  EXPECT_TRUE(Contains(out, std::string("baseline modified since last save, dump to file ") +
                             bl.baselineDataFile + " at Mon Mar  2 11:00:59 2026\n"));
  EXPECT_EQ(bl.isBaselineChanged(), 0u);
  EXPECT_TRUE(Contains(read_text(bl.baselineDataFile), "1 10  1          20.00          10.00          30.00          10.00"));
}

TEST_F(BaselineBuild, SecondBuildBlendsHalfAndHalfAndWidensMaxMin) {
  start_at(mon(10, 0, 30));
  bl.build_flag[kMon10] = 1;
  bl.trans_aver_baseline[kMon10] = 20;
  bl.trans_devia_baseline[kMon10] = 10;
  bl.trans_max_baseline[kMon10] = 30;
  bl.trans_min_baseline[kMon10] = 35;  // a narrower old range shows the widening both ways
  bl.bytes_aver_baseline[kMon10] = 100;
  bl.bytes_devia_baseline[kMon10] = 0;
  bl.bytes_max_baseline[kMon10] = 100;
  bl.bytes_min_baseline[kMon10] = 100;

  step_at(mon(10, 1, 59), 30, 300);
  step_at(mon(10, 2, 59), 40, 300);
  step_at(mon(10, 3, 59), 50, 300);
  step_at(mon(11, 0, 59), 0);

  EXPECT_EQ(bl.build_flag[kMon10], 2u);
  EXPECT_DOUBLE_EQ(bl.trans_aver_baseline[kMon10], 30);   // (20 + 40) / 2
  EXPECT_DOUBLE_EQ(bl.trans_devia_baseline[kMon10], 10);  // (10 + 10) / 2
  EXPECT_DOUBLE_EQ(bl.trans_max_baseline[kMon10], 50);
  EXPECT_DOUBLE_EQ(bl.trans_min_baseline[kMon10], 30);
  EXPECT_DOUBLE_EQ(bl.bytes_aver_baseline[kMon10], 200);  // (100 + 300) / 2
  EXPECT_DOUBLE_EQ(bl.bytes_max_baseline[kMon10], 300);
  EXPECT_DOUBLE_EQ(bl.bytes_min_baseline[kMon10], 100);
}

struct FactorCase {
  long interval;
  int toSec;
  double factor;
};

TEST_F(BaselineBuild, DurationFactorFollowsIntervalAndAlertToSecond) {
  const FactorCase cases[] = {{600, 0, 0.1}, {600, 1, 0.1}, {120, 0, 0.5}, {60, 0, 1},
                              {10, 0, 1},    {10, 1, 6},    {1, 1, 60},    {1, 0, 1}};
  for (const FactorCase& c : cases) {
    bl.baselineInterval = c.interval;
    bl.alertToSec = c.toSec;
    start_at(mon(10, 0, 0));
    EXPECT_DOUBLE_EQ(bl.DURATION_FACTOR, c.factor) << c.interval << "/" << c.toSec;
  }
}

TEST_F(BaselineBuild, GateTakesOnlySecond59AndLetsSkippedCountsRunOn) {
  bl.baselineInterval = 10;
  bl.alertToSec = 0;
  start_at(mon(10, 0, 30));
  bl.trans_count = bl.byte_count = 0;
  // Six dumps of one minute, each adding one transaction: one sample of six.
  for (int s = 9; s <= 59; s += 10) {
    qx_clock::set_fake(mon(10, 1, s));
    bl.trans_count += 1;
    bl.byte_count += 100;
    bl.scheduleBaseline(g_rs);
  }
  ASSERT_EQ(bl.minSaved, 1u);
  EXPECT_DOUBLE_EQ(bl.transForMin[0], 6);
  EXPECT_DOUBLE_EQ(bl.bytesForMin[0], 600);
  EXPECT_EQ(bl.trans_count, 0);

  // A due step that starts just after second 59 is skipped; its counts go
  // into the next sample.
  qx_clock::set_fake(mon(10, 3, 0));
  bl.trans_count += 4;
  bl.scheduleBaseline(g_rs);
  EXPECT_EQ(bl.minSaved, 1u);
  EXPECT_EQ(bl.trans_count, 4);
  qx_clock::set_fake(mon(10, 3, 59));
  bl.trans_count += 1;
  bl.scheduleBaseline(g_rs);
  ASSERT_EQ(bl.minSaved, 2u);
  EXPECT_DOUBLE_EQ(bl.transForMin[1], 5);
}

TEST_F(BaselineBuild, TenMinuteIntervalNeedsFiveSamplesForFiftyValidMinutes) {
  bl.baselineInterval = 600;
  bl.alertToSec = 0;
  bl.validPoints = 50;
  struct {
    int startMinute;  // the first dump falls at startMinute + 9:59
    uint32_t samples;
    const char* verdict;
  } cases[] = {
      {0, 6, "Entries for day 1, hour 10 are complete."},
      {10, 5, "Entries for day 1, hour 10 are complete."},
      {20, 4, "Entries for day 1, hour 10 are incomplete. number of minutes done:  40.0\n"},
  };
  for (const auto& c : cases) {
    qxtest::restart_baseline(bl);
    start_at(mon(10, c.startMinute, 0));
    for (int m = c.startMinute + 9; m < 60; m += 10) step_at(mon(10, m, 59), 3);
    EXPECT_EQ(bl.minSaved, c.samples);
    testing::internal::CaptureStdout();
    step_at(mon(11, 9, 59), 3);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Contains(out, c.verdict)) << c.startMinute;
    EXPECT_EQ(bl.build_flag[kMon10], c.samples >= 5 ? 1u : 0u);
  }
}

TEST_F(BaselineBuild, MaxBuildTimesZeroSwitchesTheBaselineOff) {
  bl.maxBuildTimes = 0;
  start_at(mon(10, 0, 30));
  // A baseline in memory that would alert at once if it were evaluated.
  bl.build_flag[kMon10] = 1;
  bl.trans_aver_baseline[kMon10] = 1;
  testing::internal::CaptureStdout();
  step_at(mon(10, 1, 59), 500, 1e9);
  step_at(mon(11, 0, 59), 500, 1e9);
  bl.dumpBaselineOnQuit();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(bl.minSaved, 0u);
  EXPECT_EQ(bl.build_flag[kMon10], 1u);
  EXPECT_EQ(bl.entryAlertFlag, 0);
  EXPECT_EQ(bl.trafficAlertFlag, 0);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(std::filesystem::exists(bl.baselineDataFile));
}

TEST_F(BaselineBuild, FrozenSlotCollectsNothingButStillAlerts) {
  bl.maxBuildTimes = 2;
  start_at(mon(10, 0, 30));
  bl.build_flag[kMon10] = 2;
  bl.trans_aver_baseline[kMon10] = 100;
  bl.trans_devia_baseline[kMon10] = 10;
  bl.bytes_aver_baseline[kMon10] = 1000;
  step_at(mon(10, 1, 59), 200, 1000);
  EXPECT_EQ(bl.minSaved, 0u);
  EXPECT_EQ(bl.entryAlertFlag, 1);
  EXPECT_EQ(qxtest::entry_alert_field(bl), "|SH200.00,100.00,10.00,2");

  testing::internal::CaptureStdout();
  step_at(mon(11, 0, 59), 100, 1000);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Lacks(out, "Collection for day 1, hour 10"));
  EXPECT_EQ(bl.build_flag[kMon10], 2u);
  EXPECT_DOUBLE_EQ(bl.trans_aver_baseline[kMon10], 100);
}

TEST_F(BaselineBuild, OneSampleHasDeviationZeroAndNoSampleIsIncomplete) {
  start_at(mon(10, 0, 30));
  step_at(mon(10, 1, 59), 42, 4200);
  step_at(mon(11, 0, 59), 0);
  EXPECT_EQ(bl.build_flag[kMon10], 1u);
  EXPECT_DOUBLE_EQ(bl.trans_aver_baseline[kMon10], 42);
  EXPECT_EQ(bl.trans_devia_baseline[kMon10], 0);
  EXPECT_EQ(bl.bytes_devia_baseline[kMon10], 0);
  EXPECT_TRUE(Lacks(read_text(bl.baselineDataFile), "nan"));

  // validPoints 0 asks for nothing, yet an hour without samples is not built.
  bl.validPoints = 0;
  bl.updateVar(1, 12, 0);
  testing::internal::CaptureStdout();
  bl.buildThisHour(1, 12, 0, mon(13, 0, 0));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Entries for day 1, hour 12 are incomplete. number of minutes done:   0.0\n");
  EXPECT_EQ(bl.build_flag[1 * 24 + 12], 0u);
  EXPECT_EQ(bl.isBaselineChanged(), 0u);
}

TEST_F(BaselineBuild, CoarserRuleSetForAWholeHourLeavesItIncomplete) {
  start_at(mon(10, 0, 30));
  bl.current_rule = 1;
  bl.rule_num = 2;
  for (int m = 1; m < 60; ++m) step_at(mon(10, m, 59), 5);
  EXPECT_EQ(bl.minSaved, 0u);
  testing::internal::CaptureStdout();
  step_at(mon(11, 0, 59), 5);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "Entries for day 1, hour 10 are incomplete. number of minutes "
                             "done:   0.0\n"));
  EXPECT_EQ(bl.build_flag[kMon10], 0u);
  EXPECT_EQ(bl.minSaved, 0u);  // nor is the new hour's first sample stored
}

TEST_F(BaselineBuild, TerminationBuildsACompleteHourAndSaves) {
  bl.validPoints = 3;
  start_at(mon(10, 0, 30));
  step_at(mon(10, 1, 59), 10);
  step_at(mon(10, 2, 59), 20);
  step_at(mon(10, 3, 59), 30);
  qx_clock::set_fake(mon(10, 4, 30));
  bl.trans_count = 1000;  // counts since the last step are not a sample
  testing::internal::CaptureStdout();
  bl.dumpBaselineOnQuit();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "Collection for day 1, hour 10 finish at Mon Mar  2 10:04:30 2026\n"
                             "Entries for day 1, hour 10 are complete."));
  EXPECT_DOUBLE_EQ(bl.trans_aver_baseline[kMon10], 20);
  EXPECT_EQ(bl.isBaselineChanged(), 0u);
  EXPECT_TRUE(Contains(read_text(bl.baselineDataFile), "1 10  1          20.00"));
  EXPECT_EQ(bl.entryAlertFlag, 0);
}

TEST_F(BaselineBuild, TerminationWithTooFewSamplesSavesOnlyAnEarlierBuild) {
  bl.validPoints = 10;
  for (int earlier : {0, 1}) {
    qxtest::restart_baseline(bl);
    std::filesystem::remove(bl.baselineDataFile);
    start_at(mon(10, 0, 30));
    if (earlier) {
      bl.build_flag[5] = 1;
      bl.baselineModified();
    }
    step_at(mon(10, 1, 59), 10);
    step_at(mon(10, 2, 59), 20);
    testing::internal::CaptureStdout();
    bl.dumpBaselineOnQuit();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Contains(out, "Entries for day 1, hour 10 are incomplete. number of minutes "
                               "done:   2.0\n"));
    EXPECT_EQ(bl.build_flag[kMon10], 0u);
    EXPECT_EQ(std::filesystem::exists(bl.baselineDataFile), earlier == 1) << earlier;
    EXPECT_EQ(out.find("baseline modified since last save") != std::string::npos, earlier == 1);
  }
}

// The local hour 02 of 2026-10-25 in Berlin lasts two hours: at one-second
// steps it yields 7200 samples for 3600 places. The first 3600 are kept.
TEST_F(BaselineBuild, RepeatedLocalHourKeepsTheFirst3600Samples) {
  set_tz("Europe/Berlin");
  bl.baselineInterval = 1;
  bl.alertToSec = 1;
  bl.validPoints = 60;
  const int64_t t0 = local_epoch(2026, 10, 25, 1, 59, 59, 1);  // CEST
  start_at(t0);
  ASSERT_DOUBLE_EQ(bl.DURATION_FACTOR, 60);
  testing::internal::CaptureStdout();
  for (int i = 1; i <= 7200; ++i) step_at(t0 + i, i <= 3600 ? 1 : 100, 10);
  EXPECT_EQ(bl.lastHour, 2u);
  EXPECT_EQ(bl.minSaved, 3600u);
  step_at(t0 + 7201, 1);  // 03:00:00 CET
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "Collection for day 0, hour 2 finish at Sun Oct 25 03:00:00 2026\n"
                             "Entries for day 0, hour 2 are complete."));
  EXPECT_EQ(bl.build_flag[2], 1u);
  EXPECT_DOUBLE_EQ(bl.trans_aver_baseline[2], 1);
  EXPECT_DOUBLE_EQ(bl.trans_max_baseline[2], 1);
  EXPECT_EQ(bl.trans_devia_baseline[2], 0);
}

// The local hour 02 of 2026-03-29 in Berlin does not exist: hour 1 is built
// at the first step of hour 3 and hour 2 keeps no baseline.
TEST_F(BaselineBuild, SkippedLocalHourIsNeverCollected) {
  set_tz("Europe/Berlin");
  const int64_t t0 = local_epoch(2026, 3, 29, 1, 0, 30);
  start_at(t0);
  for (int k = 0; k < 60; ++k) step_at(t0 + 29 + 60 * k, 10 + k % 3);
  EXPECT_EQ(bl.lastHour, 1u);
  testing::internal::CaptureStdout();
  step_at(t0 + 29 + 60 * 60, 10);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "Collection for day 0, hour 1 finish at Sun Mar 29 03:00:59 2026\n"));
  EXPECT_TRUE(Contains(out, "baseline for Day 0, Hour 3 not found"));
  EXPECT_EQ(bl.build_flag[1], 1u);
  EXPECT_EQ(bl.build_flag[2], 0u);
  EXPECT_EQ(bl.lastHour, 3u);
}

// A week of hourly steps at one sample a minute fills every slot once.
TEST_F(BaselineBuild, AWeekOfStepsBuildsEveryHourOfTheWeek) {
  set_tz("America/New_York");
  const int64_t t0 = local_epoch(2026, 6, 7, 0, 0, 30);  // Sunday 00:00
  start_at(t0);
  for (int k = 0; k <= 7 * 24 * 60; ++k) step_at(t0 + 29 + 60 * k, 5 + k % 4, 100);
  for (int s = 0; s < HOURS_PER_WEEK; ++s) {
    ASSERT_EQ(bl.build_flag[s], 1u) << s;
    EXPECT_DOUBLE_EQ(bl.trans_aver_baseline[s], 6.5) << s;
  }
  EXPECT_EQ(bl.lastDay, 0u);
  EXPECT_EQ(bl.lastHour, 0u);
}

}  // namespace
