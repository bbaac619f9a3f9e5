// Sampling gate, hourly building, blending, freezing and termination.
#include <cmath>

#include "tests/unit/baseline_fixture.h"

using namespace bltest;

namespace {

constexpr int kMon10 = 1 * 24 + 10;  // Monday 10h

class BaselineBuild : public BaselineTest {};

// Monday 2026-03-02, UTC.
int64_t mon(int h, int mi, int s) { return local_epoch(2026, 3, 2, h, mi, s); }

// The samples 10, 20 and 30 give a mean of 20 and a deviation of 10: the squared distances 100 + 0
// + 100, divided by n − 1 = 2, give 100. Bytes 1000, 3000 and 5000 give 3000 and 2000 in the same
// way.
TEST_F(BaselineBuild, HourOfTenTwentyThirtyBuildsMeanDeviationMaxMin) {
  // Starting at 10:00:30, the steps at second 59 of minutes 1 to 3 are sampled.
  start_at(mon(10, 0, 30));
  step_at(mon(10, 1, 59), 10, 1000);
  step_at(mon(10, 2, 59), 20, 3000);
  step_at(mon(10, 3, 59), 30, 5000);
  EXPECT_EQ(bl.samples().size(), 3u);

  testing::internal::CaptureStdout();
  // The first step in hour 11 closes hour 10 and becomes the first sample of hour 11, with 7
  // transactions.
  step_at(mon(11, 0, 59), 7, 70);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(Contains(out, "Collection for day 1, hour 10 finish at Mon Mar  2 11:00:59 2026\n"));
  EXPECT_TRUE(Contains(out, "Entries for day 1, hour 10 are complete. Ready for baseline "
                             "building.\n"));
  EXPECT_EQ(bl.table().builds(kMon10), 1u);
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).trans_mean, 20);
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).trans_devia, 10);
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).trans_max, 30);
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).trans_min, 10);
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).bytes_mean, 3000);
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).bytes_devia, 2000);
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).bytes_max, 5000);
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).bytes_min, 1000);

  // The step that built the hour is the first sample of the next one, which
  // has no baseline and falls back on the hour just built.
  EXPECT_EQ(bl.samples().hour(), 11u);
  EXPECT_EQ(bl.samples().size(), 1u);
  EXPECT_DOUBLE_EQ(bl.samples().trans_sample(0), 7);
  EXPECT_TRUE(Contains(out, "baseline for Day 1, Hour 11 not found, at Mon Mar  2 11:00:59 "
                             "2026\nFound alternative baseline for Day 1, Hour 11\n"));
  EXPECT_EQ(bl.alternative_hour(), kMon10);
  EXPECT_EQ(bl.samples().trans_count(), 0);
  EXPECT_EQ(bl.samples().byte_count(), 0);

  // The build was saved at once.
  EXPECT_TRUE(Contains(out, std::string("baseline modified since last save, dump to file ") +
                             bl.settings().data_file.c_str() + " at Mon Mar  2 11:00:59 2026\n"));
  // The immediate save clears the changed count. The saved row gives day, hour and builds, then
  // mean, deviation, maximum and minimum.
  EXPECT_EQ(bl.table().changed(), 0u);
  EXPECT_TRUE(Contains(read_text(bl.settings().data_file.c_str()), "1 10  1          20.00          10.00          30.00          10.00"));
}

// The new hour's samples 30, 40 and 50 give a mean of 40 and a deviation of 10. Each is averaged
// with the stored figure, while maximum and minimum take the wider of old and new: 50 over 30, and
// 30 under the stored 35.
TEST_F(BaselineBuild, SecondBuildBlendsHalfAndHalfAndWidensMaxMin) {
  start_at(mon(10, 0, 30));
  bl.table().set_builds(kMon10, 1);
  bl.table().edit(kMon10).trans_mean = 20;
  bl.table().edit(kMon10).trans_devia = 10;
  bl.table().edit(kMon10).trans_max = 30;
  bl.table().edit(kMon10).trans_min = 35;  // a narrower old range shows the widening both ways
  bl.table().edit(kMon10).bytes_mean = 100;
  bl.table().edit(kMon10).bytes_devia = 0;
  bl.table().edit(kMon10).bytes_max = 100;
  bl.table().edit(kMon10).bytes_min = 100;

  step_at(mon(10, 1, 59), 30, 300);
  step_at(mon(10, 2, 59), 40, 300);
  step_at(mon(10, 3, 59), 50, 300);
  // The first step of hour 11 closes hour 10 and brings on the blend.
  step_at(mon(11, 0, 59), 0);

  EXPECT_EQ(bl.table().builds(kMon10), 2u);
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).trans_mean, 30);   // (20 + 40) / 2
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).trans_devia, 10);  // (10 + 10) / 2
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).trans_max, 50);
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).trans_min, 30);
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).bytes_mean, 200);  // (100 + 300) / 2
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).bytes_max, 300);
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).bytes_min, 100);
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
    bl.settings().interval = c.interval;
    bl.settings().alert_to_sec = c.toSec;
    // start_at runs for each row, so the factor is worked out again from that row's settings.
    start_at(mon(10, 0, 0));
    EXPECT_DOUBLE_EQ(bl.duration_factor(), c.factor) << c.interval << "/" << c.toSec;
  }
}

TEST_F(BaselineBuild, GateTakesOnlySecond59AndLetsSkippedCountsRunOn) {
  // A 10-second interval without alert_to_sec gives factor 1, which means one sample a minute.
  bl.settings().interval = 10;
  bl.settings().alert_to_sec = 0;
  start_at(mon(10, 0, 30));
  bl.samples().clear_counts();
  // Six dumps of one minute, each adding one transaction: one sample of six.
  for (int s = 9; s <= 59; s += 10) {
    // Dumps at seconds 9 to 59 add to the counts, and only the one at second 59 turns them into a
    // sample, so the six dumps yield 6 transactions and 600 bytes.
    qx_clock::set_fake(mon(10, 1, s));
    bl.add_counts(1, 100);
    bl.step(g_rs);
  }
  ASSERT_EQ(bl.samples().size(), 1u);
  EXPECT_DOUBLE_EQ(bl.samples().trans_sample(0), 6);
  EXPECT_DOUBLE_EQ(bl.samples().bytes_sample(0), 600);
  // Taking the sample zeroes the running counts.
  EXPECT_EQ(bl.samples().trans_count(), 0);

  // A due step that starts just after second 59 is skipped; its counts go
  // into the next sample.
  qx_clock::set_fake(mon(10, 3, 0));
  bl.add_counts(4, 0);
  // At 10:03:00 the step is not taken, and its 4 transactions stay for the next one.
  bl.step(g_rs);
  EXPECT_EQ(bl.samples().size(), 1u);
  EXPECT_EQ(bl.samples().trans_count(), 4);
  qx_clock::set_fake(mon(10, 3, 59));
  bl.add_counts(1, 0);
  bl.step(g_rs);
  ASSERT_EQ(bl.samples().size(), 2u);
  // The sample at 10:03:59 holds 4 + 1 = 5.
  EXPECT_DOUBLE_EQ(bl.samples().trans_sample(1), 5);
}

// A 600-second interval gives factor 0.1, so each sample counts for ten minutes and valid_points
// 50 needs five of them. Starting at minute 0, dumps at minutes 9, 19 … 59 give six samples.
// Starting at minute 10 gives five, and starting at minute 20 gives only four, which is 40
// minutes.
TEST_F(BaselineBuild, TenMinuteIntervalNeedsFiveSamplesForFiftyValidMinutes) {
  bl.settings().interval = 600;
  bl.settings().alert_to_sec = 0;
  bl.settings().valid_points = 50;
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
    EXPECT_EQ(bl.samples().size(), c.samples);
    testing::internal::CaptureStdout();
    // The step at 11:09:59 is the first of hour 11 and closes hour 10.
    step_at(mon(11, 9, 59), 3);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Contains(out, c.verdict)) << c.startMinute;
    EXPECT_EQ(bl.table().builds(kMon10), c.samples >= 5 ? 1u : 0u);
  }
}

// With max_build_times 0 nothing is sampled or judged, even against a slot that would alert.
// Nothing is printed, and quitting writes no file.
TEST_F(BaselineBuild, MaxBuildTimesZeroSwitchesTheBaselineOff) {
  bl.settings().max_build_times = 0;
  start_at(mon(10, 0, 30));
  // A baseline in memory that would alert at once if it were evaluated.
  bl.table().set_builds(kMon10, 1);
  bl.table().edit(kMon10).trans_mean = 1;
  testing::internal::CaptureStdout();
  step_at(mon(10, 1, 59), 500, 1e9);
  step_at(mon(11, 0, 59), 500, 1e9);
  bl.save_on_quit();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(bl.samples().size(), 0u);
  EXPECT_EQ(bl.table().builds(kMon10), 1u);
  EXPECT_EQ(bl.alert_state().transactions_side(), 0);
  EXPECT_EQ(bl.alert_state().traffic_side(), 0);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(std::filesystem::exists(bl.settings().data_file.c_str()));
}

// A slot that already has max_build_times builds is frozen: no samples are kept and it is not
// rebuilt, yet it is still judged, and 200 is above 120.
TEST_F(BaselineBuild, FrozenSlotCollectsNothingButStillAlerts) {
  bl.settings().max_build_times = 2;
  start_at(mon(10, 0, 30));
  bl.table().set_builds(kMon10, 2);
  bl.table().edit(kMon10).trans_mean = 100;
  bl.table().edit(kMon10).trans_devia = 10;
  bl.table().edit(kMon10).bytes_mean = 1000;
  step_at(mon(10, 1, 59), 200, 1000);
  EXPECT_EQ(bl.samples().size(), 0u);
  EXPECT_EQ(bl.alert_state().transactions_side(), 1);
  EXPECT_EQ(qxtest::entry_alert_field(bl), "|SH200.00,100.00,10.00,2");

  testing::internal::CaptureStdout();
  step_at(mon(11, 0, 59), 100, 1000);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Lacks(out, "Collection for day 1, hour 10"));
  EXPECT_EQ(bl.table().builds(kMon10), 2u);
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).trans_mean, 100);
}

// One sample gives a deviation of 0 rather than a division by n − 1 = 0, and the saved file holds
// no "nan".
TEST_F(BaselineBuild, OneSampleHasDeviationZeroAndNoSampleIsIncomplete) {
  start_at(mon(10, 0, 30));
  step_at(mon(10, 1, 59), 42, 4200);
  step_at(mon(11, 0, 59), 0);
  EXPECT_EQ(bl.table().builds(kMon10), 1u);
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).trans_mean, 42);
  EXPECT_EQ(bl.table().figures(kMon10).trans_devia, 0);
  EXPECT_EQ(bl.table().figures(kMon10).bytes_devia, 0);
  EXPECT_TRUE(Lacks(read_text(bl.settings().data_file.c_str()), "nan"));

  // validPoints 0 asks for nothing, yet an hour without samples is not built.
  bl.settings().valid_points = 0;
  bl.samples().restart(1, 12);
  testing::internal::CaptureStdout();
  // Calling build_hour with no samples prints 0.0 minutes, builds nothing and marks nothing
  // changed.
  bl.build_hour(1, 12, 0, mon(13, 0, 0));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Entries for day 1, hour 12 are incomplete. number of minutes done:   0.0\n");
  EXPECT_EQ(bl.table().builds(1 * 24 + 12), 0u);
  EXPECT_EQ(bl.table().changed(), 0u);
}

TEST_F(BaselineBuild, CoarserRuleSetForAWholeHourLeavesItIncomplete) {
  start_at(mon(10, 0, 30));
  // With set 1 in force, coarser than set 0, no step stores a sample.
  bl.set_rule_in_force(1);
  bl.add_rule_set("", "", "");  // a second set
  for (int m = 1; m < 60; ++m) step_at(mon(10, m, 59), 5);
  EXPECT_EQ(bl.samples().size(), 0u);
  testing::internal::CaptureStdout();
  step_at(mon(11, 0, 59), 5);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "Entries for day 1, hour 10 are incomplete. number of minutes "
                             "done:   0.0\n"));
  EXPECT_EQ(bl.table().builds(kMon10), 0u);
  EXPECT_EQ(bl.samples().size(), 0u);  // nor is the new hour's first sample stored
}

// valid_points 3 at factor 1 makes three samples a complete hour, so quitting builds hour 10 at
// once from 10, 20 and 30, and then saves.
TEST_F(BaselineBuild, TerminationBuildsACompleteHourAndSaves) {
  bl.settings().valid_points = 3;
  start_at(mon(10, 0, 30));
  step_at(mon(10, 1, 59), 10);
  step_at(mon(10, 2, 59), 20);
  step_at(mon(10, 3, 59), 30);
  qx_clock::set_fake(mon(10, 4, 30));
  bl.samples().set_counts(1000, 0);  // counts since the last step are not a sample
  testing::internal::CaptureStdout();
  bl.save_on_quit();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "Collection for day 1, hour 10 finish at Mon Mar  2 10:04:30 2026\n"
                             "Entries for day 1, hour 10 are complete."));
  EXPECT_DOUBLE_EQ(bl.table().figures(kMon10).trans_mean, 20);
  EXPECT_EQ(bl.table().changed(), 0u);
  EXPECT_TRUE(Contains(read_text(bl.settings().data_file.c_str()), "1 10  1          20.00"));
  // Quitting judges nothing, so no side is set.
  EXPECT_EQ(bl.alert_state().transactions_side(), 0);
}

// Two samples are two minutes, short of 10, so hour 10 is not built. The file is written only in
// the pass where an earlier build of slot 5 was marked changed.
TEST_F(BaselineBuild, TerminationWithTooFewSamplesSavesOnlyAnEarlierBuild) {
  bl.settings().valid_points = 10;
  for (int earlier : {0, 1}) {
    qxtest::restart_baseline(bl);
    // The file is removed so that its existence reflects this pass alone.
    std::filesystem::remove(bl.settings().data_file.c_str());
    start_at(mon(10, 0, 30));
    if (earlier) {
      bl.table().set_builds(5, 1);
      bl.table().mark_changed();
    }
    step_at(mon(10, 1, 59), 10);
    step_at(mon(10, 2, 59), 20);
    testing::internal::CaptureStdout();
    bl.save_on_quit();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Contains(out, "Entries for day 1, hour 10 are incomplete. number of minutes "
                               "done:   2.0\n"));
    EXPECT_EQ(bl.table().builds(kMon10), 0u);
    EXPECT_EQ(std::filesystem::exists(bl.settings().data_file.c_str()), earlier == 1) << earlier;
    EXPECT_EQ(out.find("baseline modified since last save") != std::string::npos, earlier == 1);
  }
}

// The local hour 02 of 2026-10-25 in Berlin lasts two hours: at one-second
// steps it yields 7200 samples for 3600 places. The first 3600 are kept.
TEST_F(BaselineBuild, RepeatedLocalHourKeepsTheFirst3600Samples) {
  // Interval 1 with alert_to_sec gives factor 60, which means one sample each second.
  set_tz("Europe/Berlin");
  bl.settings().interval = 1;
  bl.settings().alert_to_sec = 1;
  bl.settings().valid_points = 60;
  const int64_t t0 = local_epoch(2026, 10, 25, 1, 59, 59, 1);  // CEST
  start_at(t0);
  ASSERT_DOUBLE_EQ(bl.duration_factor(), 60);
  testing::internal::CaptureStdout();
  // Counts are 1 for the first 3600 steps and 100 after them; a mean and a maximum of 1 below show
  // that the later samples were dropped.
  for (int i = 1; i <= 7200; ++i) step_at(t0 + i, i <= 3600 ? 1 : 100, 10);
  EXPECT_EQ(bl.samples().hour(), 2u);
  EXPECT_EQ(bl.samples().size(), 3600u);
  step_at(t0 + 7201, 1);  // 03:00:00 CET
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "Collection for day 0, hour 2 finish at Sun Oct 25 03:00:00 2026\n"
                             "Entries for day 0, hour 2 are complete."));
  EXPECT_EQ(bl.table().builds(2), 1u);
  EXPECT_DOUBLE_EQ(bl.table().figures(2).trans_mean, 1);
  EXPECT_DOUBLE_EQ(bl.table().figures(2).trans_max, 1);
  EXPECT_EQ(bl.table().figures(2).trans_devia, 0);
}

// The local hour 02 of 2026-03-29 in Berlin does not exist: hour 1 is built
// at the first step of hour 3 and hour 2 keeps no baseline.
TEST_F(BaselineBuild, SkippedLocalHourIsNeverCollected) {
  set_tz("Europe/Berlin");
  // Steps fall at second 59 of each minute from 01:00:59 to 01:59:59, with counts of 10, 11 and 12
  // in turn.
  const int64_t t0 = local_epoch(2026, 3, 29, 1, 0, 30);
  start_at(t0);
  for (int k = 0; k < 60; ++k) step_at(t0 + 29 + 60 * k, 10 + k % 3);
  EXPECT_EQ(bl.samples().hour(), 1u);
  testing::internal::CaptureStdout();
  // Sixty minutes on, the local clock reads 03:00:59, because 02:00 to 03:00 does not exist; this
  // step closes hour 1.
  step_at(t0 + 29 + 60 * 60, 10);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "Collection for day 0, hour 1 finish at Sun Mar 29 03:00:59 2026\n"));
  EXPECT_TRUE(Contains(out, "baseline for Day 0, Hour 3 not found"));
  EXPECT_EQ(bl.table().builds(1), 1u);
  EXPECT_EQ(bl.table().builds(2), 0u);
  // Collection goes straight from hour 1 to hour 3.
  EXPECT_EQ(bl.samples().hour(), 3u);
}

// A week of hourly steps at one sample a minute fills every slot once.
TEST_F(BaselineBuild, AWeekOfStepsBuildsEveryHourOfTheWeek) {
  set_tz("America/New_York");
  // Sunday is day 0, so the week starts in slot 0.
  const int64_t t0 = local_epoch(2026, 6, 7, 0, 0, 30);  // Sunday 00:00
  start_at(t0);
  // The loop makes 7 × 24 × 60 + 1 steps, and the last one, at the next Sunday 00:00:59, closes
  // Saturday 23h. Each hour's 60 samples hold 5, 6, 7 and 8 fifteen times each, for a mean of 6.5.
  for (int k = 0; k <= 7 * 24 * 60; ++k) step_at(t0 + 29 + 60 * k, 5 + k % 4, 100);
  for (int s = 0; s < HOURS_PER_WEEK; ++s) {
    ASSERT_EQ(bl.table().builds(s), 1u) << s;
    EXPECT_DOUBLE_EQ(bl.table().figures(s).trans_mean, 6.5) << s;
  }
  // The closing step leaves collection at day 0, hour 0 again.
  EXPECT_EQ(bl.samples().day(), 0u);
  EXPECT_EQ(bl.samples().hour(), 0u);
}

}  // namespace
