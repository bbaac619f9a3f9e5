// The baseline data file (load, save, failures) and the history file.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/unit/baseline_fixture.h"

using namespace bltest;

namespace {

class BaselineFiles : public BaselineTest {
 protected:
  // A complete file with distinct values in every slot.
  static std::string full_file(int flag_base = 1) {
    std::string text = kHeader;
    for (int d = 0; d < 7; ++d) {
      for (int h = 0; h < 24; ++h) {
        int s = d * 24 + h;
        double v[8];
        for (int i = 0; i < 8; ++i) v[i] = s * 100.0 + i + 0.37 * (i + 1) + (i >= 4 ? 1e6 : 0);
        text += data_line(d, h, flag_base + s % 3, v);
      }
    }
    return text;
  }

  std::vector<std::string> files_in_dir() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(BaselineFiles, SaveWritesHeaderAndFixedWidthLinesInPerMinuteValues) {
  bl.baselineInterval = 10;
  bl.alertToSec = 1;
  start_at(local_epoch(2026, 3, 2, 10, 0, 0));
  ASSERT_DOUBLE_EQ(bl.DURATION_FACTOR, 6);
  bl.build_flag[0] = 3;
  bl.trans_aver_baseline[0] = 5;  // per sample; 30 per minute
  bl.bytes_min_baseline[0] = 0.125;
  bl.baselineModified();
  ASSERT_EQ(bl.dumpBaseline(bl.baselineDataFile), 1);
  EXPECT_EQ(bl.isBaselineChanged(), 0u);

  std::string text = read_text(bl.baselineDataFile);
  EXPECT_EQ(text.size(), 21634u);
  EXPECT_EQ(text.substr(0, 130), kHeader);
  const std::string first = text.substr(130, 128);
  EXPECT_EQ(first,
            "0  0  3          30.00           0.00           0.00           0.00           0.00  "
            "         0.00           0.00           0.75\n");
  EXPECT_EQ(text.substr(text.size() - 128, 10), "6 23  0   ");
}

TEST_F(BaselineFiles, LoadThenSaveKeepsEveryValueToTwoDecimals) {
  bl.baselineInterval = 600;
  bl.alertToSec = 0;  // factor 0.1: values pass through a division and a product
  start_at(local_epoch(2026, 3, 2, 10, 0, 0));
  const std::string original = full_file();
  write_text(bl.baselineDataFile, original);
  chmod(bl.baselineDataFile, 0640);
  testing::internal::CaptureStdout();
  EXPECT_EQ(bl.readOldBaseline(bl.baselineDataFile), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_EQ(bl.build_flag[1 * 24 + 10], 1u + 34 % 3);
  EXPECT_DOUBLE_EQ(bl.trans_aver_baseline[1], 1003.7);  // 100.37 per minute / 0.1

  ASSERT_EQ(bl.dumpBaseline(bl.baselineDataFile), 1);
  EXPECT_EQ(read_text(bl.baselineDataFile), original);
  struct stat st;
  ASSERT_EQ(stat(bl.baselineDataFile, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the saved file keeps its permissions
  EXPECT_EQ(files_in_dir(), std::vector<std::string>{"baseline.dat"});
}

TEST_F(BaselineFiles, FactorConvertsBothWays) {
  std::string text = kHeader;
  const double v[8] = {12, 2, 20, 4, 1000, 100, 3000, 50};
  text += data_line(3, 7, 1, v);
  write_text(bl.baselineDataFile, text);
  const int s = 3 * 24 + 7;

  // Written at 0.1 samples a minute: read at factor 1 the memory values are
  // the per-minute values, read at 0.1 they are ten times them.
  bl.baselineInterval = 60;
  start_at(0);
  bl.readOldBaseline(bl.baselineDataFile);
  EXPECT_DOUBLE_EQ(bl.trans_aver_baseline[s], 12);
  EXPECT_DOUBLE_EQ(bl.bytes_max_baseline[s], 3000);

  bl.baselineInterval = 600;
  start_at(0);
  bl.readOldBaseline(bl.baselineDataFile);
  EXPECT_DOUBLE_EQ(bl.trans_aver_baseline[s], 120);
  EXPECT_DOUBLE_EQ(bl.bytes_max_baseline[s], 30000);
  EXPECT_DOUBLE_EQ(bl.trans_min_baseline[s], 40);
}

TEST_F(BaselineFiles, ShortOrMissingFilesLeaveHoursWithoutBaseline) {
  start_at(0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(bl.readOldBaseline(path("nope.dat").c_str()), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "The specified baseline file " + path("nope.dat") +
                     " DOES NOT EXIST.\nThe program is going to build a new baseline.\n");

  write_text(bl.baselineDataFile, kHeader);
  bl.change_flag = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(bl.readOldBaseline(bl.baselineDataFile), 1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "The baseline file contain insufficient data.\n The program is going to build "
                 "the rest.\nThe baseline file is " + std::string(bl.baselineDataFile) +
                     "; it has data for 0 of the 168 hours of the week.\n");
  EXPECT_EQ(bl.isBaselineChanged(), 0u);
  for (int s = 0; s < HOURS_PER_WEEK; ++s) ASSERT_EQ(bl.build_flag[s], 0u);

  testing::internal::CaptureStdout();
  bl.initialAltnBaseline();
  out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "initialize: alternative baseline not found.\n"));
}

TEST_F(BaselineFiles, CommentsAnywhereAndMalformedLinesDoNotCount) {
  start_at(0);
  const std::string full = full_file();
  // Comments between and after the data lines: still 168 data lines.
  std::string text = full;
  text.insert(130 + 128 * 50, "# a note in the middle\n");
  text += "#trailing\n";
  write_text(bl.baselineDataFile, text);
  testing::internal::CaptureStdout();
  bl.readOldBaseline(bl.baselineDataFile);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Lines that name no hour of the week, or are short, are skipped and do
  // not make up for a missing data line.
  const double v[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  const double bad[8] = {NAN, 1, 1, 1, 1, 1, 1, 1};
  text = full.substr(0, full.size() - 128);  // drop Saturday 23h
  text += data_line(7, 0, 5, v);
  text += data_line(-1, 3, 5, v);
  text += data_line(2, 24, 5, v);
  text += data_line(2, -1, 5, v);
  text += data_line(1, 1, 5, bad);
  text += "6 23 5 1 2 3 4 5 6 7\n";  // ten fields
  text += "\n";
  text += "   \t \n";
  start_at(0);
  write_text(bl.baselineDataFile, text);
  testing::internal::CaptureStdout();
  bl.readOldBaseline(bl.baselineDataFile);
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(), "The baseline file contain insufficient data."));
  EXPECT_EQ(bl.build_flag[167], 0u);
  EXPECT_EQ(bl.build_flag[1 * 24 + 1], 1u + 25 % 3);
  EXPECT_DOUBLE_EQ(bl.trans_aver_baseline[1 * 24 + 1], 2500.37);
  for (int s = 0; s < HOURS_PER_WEEK; ++s) ASSERT_NE(bl.build_flag[s], 5u) << s;
}

TEST_F(BaselineFiles, LaterLineForASlotWins) {
  start_at(0);
  const double a[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  const double b[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  write_text(bl.baselineDataFile, std::string(kHeader) + data_line(4, 4, 1, a) + data_line(4, 4, 7, b));
  testing::internal::CaptureStdout();
  bl.readOldBaseline(bl.baselineDataFile);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(bl.build_flag[100], 7u);
  EXPECT_DOUBLE_EQ(bl.bytes_min_baseline[100], 2);
}

TEST_F(BaselineFiles, RefreshAllKeepsValuesButNoHourCountsAsBuilt) {
  bl.refreshAll = 1;
  for (Flavour f : {Flavour::Classic, Flavour::V9}) {
    bl.baselineV9 = f == Flavour::V9;
    start_at(0);
    write_text(bl.baselineDataFile, full_file());
    testing::internal::CaptureStdout();
    bl.readOldBaseline(bl.baselineDataFile);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, f == Flavour::V9 ? "quorix is going to refresh all baseline.\n" : "");
    for (int s = 0; s < HOURS_PER_WEEK; ++s) ASSERT_EQ(bl.build_flag[s], 0u);
    EXPECT_DOUBLE_EQ(bl.trans_aver_baseline[0], 0.37);
  }
}

TEST_F(BaselineFiles, WideValuesAreWrittenWholeAndReadBack) {
  start_at(0);
  bl.build_flag[5] = 123;
  bl.trans_aver_baseline[5] = 123456789012345.67;
  bl.bytes_max_baseline[5] = 9.5e17;
  ASSERT_EQ(bl.dumpBaseline(bl.baselineDataFile), 1);
  std::string text = read_text(bl.baselineDataFile);
  EXPECT_TRUE(Contains(text, "\n0  5 123 123456789012345.67 "));
  EXPECT_TRUE(Contains(text, " 950000000000000000.00 "));
  qxtest::restart_baseline(bl);
  start_at(0);
  testing::internal::CaptureStdout();
  bl.readOldBaseline(bl.baselineDataFile);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(bl.build_flag[5], 123u);
  EXPECT_DOUBLE_EQ(bl.trans_aver_baseline[5], 123456789012345.67);
  EXPECT_DOUBLE_EQ(bl.bytes_max_baseline[5], 9.5e17);
}

// Saving must never cost the baseline already on disk. Every case works as
// root as well.
TEST_F(BaselineFiles, FailedSaveKeepsOldFileAndChangeFlag) {
  start_at(0);
  bl.build_flag[9] = 1;
  bl.trans_aver_baseline[9] = 77;

  {  // the directory of the file does not exist
    std::string p = path("missing/baseline.dat");
    bl.baselineModified();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bl.dumpBaseline(p.c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Fail to write baseline file " + p + ". Please try again later.\n");
    EXPECT_TRUE(Contains(err, ": No such file or directory\n"));  // perror form
    EXPECT_EQ(bl.isBaselineChanged(), 1u);
  }
  {  // the name is taken by a directory
    std::string p = path("adir");
    std::filesystem::create_directory(p);
    write_text(p + "/inside", "keep");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bl.dumpBaseline(p.c_str()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(), "Fail to write baseline file"));
    EXPECT_EQ(bl.isBaselineChanged(), 1u);
    EXPECT_EQ(read_text(p + "/inside"), "keep");
  }
  {  // the disk fills up while writing: the old file stays as it was
    const std::string old = full_file();
    write_text(bl.baselineDataFile, old);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ign {}, prev {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &prev);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int r = bl.dumpBaseline(bl.baselineDataFile);
    testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &prev, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, std::string("Fail to write baseline file ") + bl.baselineDataFile +
                       ". Please try again later.\n");
    EXPECT_EQ(bl.isBaselineChanged(), 1u);
    EXPECT_EQ(read_text(bl.baselineDataFile), old);
  }
  // No temporary file is left behind.
  EXPECT_EQ(files_in_dir(), (std::vector<std::string>{"adir", "baseline.dat"}));

  // The next attempt succeeds and clears the flag.
  EXPECT_EQ(bl.dumpBaseline(bl.baselineDataFile), 1);
  EXPECT_EQ(bl.isBaselineChanged(), 0u);
  EXPECT_TRUE(Contains(read_text(bl.baselineDataFile), "\n0  9  1          77.00 "));
}

TEST_F(BaselineFiles, SaveThroughASymlinkReplacesItsTarget) {
  start_at(0);
  std::filesystem::create_directory(path("real"));
  write_text(path("real/b.dat"), "old\n");
  std::filesystem::create_symlink(path("real/b.dat"), path("link.dat"));
  bl.build_flag[0] = 1;
  ASSERT_EQ(bl.dumpBaseline(path("link.dat").c_str()), 1);
  EXPECT_TRUE(std::filesystem::is_symlink(path("link.dat")));
  EXPECT_EQ(read_text(path("real/b.dat")).substr(0, 130), kHeader);
}

TEST_F(BaselineFiles, HistoryLineCarriesBuildCountBeforeTheBuild) {
  bl.baselineV9 = true;
  bl.debugLevel = 2;
  bl.baselineInterval = 10;
  bl.alertToSec = 1;  // factor 6
  bl.validPoints = 0;
  const int64_t t0 = local_epoch(2026, 3, 2, 10, 0, 0);
  start_at(t0);
  testing::internal::CaptureStdout();
  step_at(t0 + 9, 10, 100);
  step_at(t0 + 19, 20, 100);
  step_at(t0 + 29, 30, 100);
  step_at(local_epoch(2026, 3, 2, 11, 0, 9), 1, 1);
  std::string out = testing::internal::GetCapturedStdout();

  std::string hist = read_text(bl.baselineHistFile);
  EXPECT_EQ(hist,
            "1 10  0         120.00          60.00         180.00          60.00         600.00  "
            "         0.00         600.00         600.00 ****Mon Mar  2 11:00:09 2026\n");
  EXPECT_TRUE(Contains(out, "--------  for day 1, hour 10 during 10.0 seconds --------\n"
                             "trans_aver:\t\t20.000000\ntrans_deviation:\t10.000000\n"));
  EXPECT_TRUE(Contains(out, "dump history baseline datafile " + std::string(bl.baselineHistFile) +
                             ".\nbuild with old baseline required?  0\n"));
  EXPECT_TRUE(Contains(out, "Get entry for day 1, 10:00:19, entry count:  20, bytes: 100\n"));

  // Appended, never rewritten; the classic collector writes none.
  bl.dumpHistBaseline(bl.baselineHistFile, t0, 1, 10, 1, 1, 1, 1, 1, 1, 1, 1);
  EXPECT_EQ(read_text(bl.baselineHistFile).rfind(hist, 0), 0u);
  EXPECT_TRUE(Contains(read_text(bl.baselineHistFile), "\n1 10  1 "));

  bl.baselineV9 = false;
  std::filesystem::remove(bl.baselineHistFile);
  qxtest::restart_baseline(bl);
  start_at(t0);
  step_at(t0 + 9, 10, 100);
  step_at(local_epoch(2026, 3, 2, 11, 0, 9), 1, 1);
  EXPECT_EQ(bl.build_flag[34], 1u);
  EXPECT_FALSE(std::filesystem::exists(bl.baselineHistFile));
}

TEST_F(BaselineFiles, HistoryFileThatCannotBeOpenedIsReported) {
  start_at(0);
  std::string p = path("no/such/hist");
  testing::internal::CaptureStdout();
  EXPECT_EQ(bl.dumpHistBaseline(p.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Fail to write baseline file " + p + ". Please try again later.\n");

  // A v9 collector whose configuration names no history file keeps none and
  // does not complain at every build.
  bl.baselineV9 = true;
  bl.debugLevel = 2;
  bl.baselineHistFile[0] = '\0';
  bl.validPoints = 0;
  start_at(local_epoch(2026, 3, 2, 10, 0, 0));
  step_at(local_epoch(2026, 3, 2, 10, 1, 59), 5);
  testing::internal::CaptureStdout();
  step_at(local_epoch(2026, 3, 2, 11, 0, 59), 5);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(bl.build_flag[34], 1u);
  EXPECT_TRUE(Lacks(out, "Fail to write"));
  EXPECT_TRUE(Contains(out, "build with old baseline required?  0\n"));
}

}  // namespace
