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

  // Sorted, so tests can compare against an exact list and show that a save leaves no extra file.
  std::vector<std::string> files_in_dir() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(BaselineFiles, SaveWritesHeaderAndFixedWidthLinesInPerMinuteValues) {
  // Ten-second samples give 6 a minute, the factor asserted next. The file holds per-minute
  // values, so 5 per sample is written as 30.00 and a bytes_min of 0.125 as 0.75.
  bl.settings().interval = 10;
  bl.settings().alert_to_sec = 1;
  start_at(local_epoch(2026, 3, 2, 10, 0, 0));
  ASSERT_DOUBLE_EQ(bl.duration_factor(), 6);
  bl.table().set_builds(0, 3);
  bl.table().edit(0).trans_mean = 5;  // per sample; 30 per minute
  bl.table().edit(0).bytes_min = 0.125;
  bl.table().mark_changed();
  ASSERT_EQ(bl.save_data_file(bl.settings().data_file.c_str()), 1);
  EXPECT_EQ(bl.table().changed(), 0u);

  std::string text = read_text(bl.settings().data_file.c_str());
  // 130 header bytes plus 168 lines of 128 bytes gives 130 + 21504 = 21634. Every slot is written,
  // down to day 6 hour 23 with no builds.
  EXPECT_EQ(text.size(), 21634u);
  EXPECT_EQ(text.substr(0, 130), kHeader);
  const std::string first = text.substr(130, 128);
  EXPECT_EQ(first,
            "0  0  3          30.00           0.00           0.00           0.00           0.00  "
            "         0.00           0.00           0.75\n");
  EXPECT_EQ(text.substr(text.size() - 128, 10), "6 23  0   ");
}

TEST_F(BaselineFiles, LoadThenSaveKeepsEveryValueToTwoDecimals) {
  bl.settings().interval = 600;
  bl.settings().alert_to_sec = 0;  // factor 0.1: values pass through a division and a product
  start_at(local_epoch(2026, 3, 2, 10, 0, 0));
  const std::string original = full_file();
  write_text(bl.settings().data_file.c_str(), original);
  chmod(bl.settings().data_file.c_str(), 0640);
  testing::internal::CaptureStdout();
  EXPECT_EQ(bl.read_data_file(bl.settings().data_file.c_str()), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  // Slot 34 is day 1 hour 10, so its count is 1 + 34 % 3 = 2.
  EXPECT_EQ(bl.table().builds(1 * 24 + 10), 1u + 34 % 3);
  EXPECT_DOUBLE_EQ(bl.table().figures(1).trans_mean, 1003.7);  // 100.37 per minute / 0.1

  ASSERT_EQ(bl.save_data_file(bl.settings().data_file.c_str()), 1);
  // Reading divides and saving multiplies by the same factor, and two decimals survive, so the
  // text comes back byte for byte.
  EXPECT_EQ(read_text(bl.settings().data_file.c_str()), original);
  struct stat st;
  ASSERT_EQ(stat(bl.settings().data_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the saved file keeps its permissions
  EXPECT_EQ(files_in_dir(), std::vector<std::string>{"baseline.dat"});
}

TEST_F(BaselineFiles, FactorConvertsBothWays) {
  std::string text = kHeader;
  // Columns are transaction mean, deviation, max and min, then the same four for bytes. So
  // trans_mean is 12, trans_min is 4 and bytes_max is 3000 for slot 3 * 24 + 7 = 79.
  const double v[8] = {12, 2, 20, 4, 1000, 100, 3000, 50};
  text += data_line(3, 7, 1, v);
  write_text(bl.settings().data_file.c_str(), text);
  const int s = 3 * 24 + 7;

  // Written at 0.1 samples a minute: read at factor 1 the memory values are
  // the per-minute values, read at 0.1 they are ten times them.
  bl.settings().interval = 60;
  start_at(0);
  bl.read_data_file(bl.settings().data_file.c_str());
  EXPECT_DOUBLE_EQ(bl.table().figures(s).trans_mean, 12);
  EXPECT_DOUBLE_EQ(bl.table().figures(s).bytes_max, 3000);

  // At 600 seconds the factor is 0.1, and each file value is divided by it: 12 becomes 120, 4
  // becomes 40 and 3000 becomes 30000.
  bl.settings().interval = 600;
  start_at(0);
  bl.read_data_file(bl.settings().data_file.c_str());
  EXPECT_DOUBLE_EQ(bl.table().figures(s).trans_mean, 120);
  EXPECT_DOUBLE_EQ(bl.table().figures(s).bytes_max, 30000);
  EXPECT_DOUBLE_EQ(bl.table().figures(s).trans_min, 40);
}

TEST_F(BaselineFiles, ShortOrMissingFilesLeaveHoursWithoutBaseline) {
  start_at(0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(bl.read_data_file(path("nope.dat").c_str()), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "The specified baseline file " + path("nope.dat") +
                     " DOES NOT EXIST.\nThe program is going to build a new baseline.\n");

  // A header-only file still returns 1, clears the change flag and leaves every hour at zero
  // builds.
  write_text(bl.settings().data_file.c_str(), kHeader);
  bl.table().mark_changed();
  testing::internal::CaptureStdout();
  EXPECT_EQ(bl.read_data_file(bl.settings().data_file.c_str()), 1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "The baseline file contain insufficient data.\n The program is going to build "
                 "the rest.\nThe baseline file is " + std::string(bl.settings().data_file.c_str()) +
                     "; it has data for 0 of the 168 hours of the week.\n");
  EXPECT_EQ(bl.table().changed(), 0u);
  for (int s = 0; s < HOURS_PER_WEEK; ++s) ASSERT_EQ(bl.table().builds(s), 0u);

  testing::internal::CaptureStdout();
  // With no hour built, the start-hour search finds no alternative baseline.
  bl.find_start_hour();
  out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "initialize: alternative baseline not found.\n"));
}

TEST_F(BaselineFiles, CommentsAnywhereAndMalformedLinesDoNotCount) {
  start_at(0);
  const std::string full = full_file();
  // Comments between and after the data lines: still 168 data lines.
  std::string text = full;
  // 130 + 128 * 50 is the start of the 51st data line, so the note sits between data lines. With
  // it and the trailing comment, the file still reads as complete and silent.
  text.insert(130 + 128 * 50, "# a note in the middle\n");
  text += "#trailing\n";
  write_text(bl.settings().data_file.c_str(), text);
  testing::internal::CaptureStdout();
  bl.read_data_file(bl.settings().data_file.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Lines that name no hour of the week, or are short, are skipped and do
  // not make up for a missing data line.
  const double v[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  const double bad[8] = {NAN, 1, 1, 1, 1, 1, 1, 1};
  // With the last line dropped, slot 167 is unfilled. Each added line is out of range or malformed
  // and carries build count 5, which no valid line has, so the final loop shows none was stored
  // and the file stays short.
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
  write_text(bl.settings().data_file.c_str(), text);
  testing::internal::CaptureStdout();
  bl.read_data_file(bl.settings().data_file.c_str());
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(), "The baseline file contain insufficient data."));
  EXPECT_EQ(bl.table().builds(167), 0u);
  // The NaN line named slot 25, which keeps its earlier line: 1 + 25 % 3 = 2 builds and 2500.37.
  EXPECT_EQ(bl.table().builds(1 * 24 + 1), 1u + 25 % 3);
  EXPECT_DOUBLE_EQ(bl.table().figures(1 * 24 + 1).trans_mean, 2500.37);
  for (int s = 0; s < HOURS_PER_WEEK; ++s) ASSERT_NE(bl.table().builds(s), 5u) << s;
}

TEST_F(BaselineFiles, LaterLineForASlotWins) {
  start_at(0);
  const double a[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  const double b[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  write_text(bl.settings().data_file.c_str(), std::string(kHeader) + data_line(4, 4, 1, a) + data_line(4, 4, 7, b));
  testing::internal::CaptureStdout();
  bl.read_data_file(bl.settings().data_file.c_str());
  testing::internal::GetCapturedStdout();
  // Slot 100 is day 4 hour 4. Both lines name it, and the second line's count 7 and values 2 are
  // kept.
  EXPECT_EQ(bl.table().builds(100), 7u);
  EXPECT_DOUBLE_EQ(bl.table().figures(100).bytes_min, 2);
}

TEST_F(BaselineFiles, RefreshAllKeepsValuesButNoHourCountsAsBuilt) {
  // With refresh_all set, values are read but every build count is zeroed in both flavours; only
  // v9 announces it. Slot 0's 0.37 shows the values arrived.
  bl.settings().refresh_all = 1;
  for (Flavour f : {Flavour::Classic, Flavour::V9}) {
    bl.settings().v9 = f == Flavour::V9;
    start_at(0);
    write_text(bl.settings().data_file.c_str(), full_file());
    testing::internal::CaptureStdout();
    bl.read_data_file(bl.settings().data_file.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, f == Flavour::V9 ? "quorix is going to refresh all baseline.\n" : "");
    for (int s = 0; s < HOURS_PER_WEEK; ++s) ASSERT_EQ(bl.table().builds(s), 0u);
    EXPECT_DOUBLE_EQ(bl.table().figures(0).trans_mean, 0.37);
  }
}

TEST_F(BaselineFiles, WideValuesAreWrittenWholeAndReadBack) {
  start_at(0);
  // A three-digit count and values wider than their columns widen the line instead of being cut,
  // and they read back exactly.
  bl.table().set_builds(5, 123);
  bl.table().edit(5).trans_mean = 123456789012345.67;
  bl.table().edit(5).bytes_max = 9.5e17;
  ASSERT_EQ(bl.save_data_file(bl.settings().data_file.c_str()), 1);
  std::string text = read_text(bl.settings().data_file.c_str());
  EXPECT_TRUE(Contains(text, "\n0  5 123 123456789012345.67 "));
  EXPECT_TRUE(Contains(text, " 950000000000000000.00 "));
  qxtest::restart_baseline(bl);
  start_at(0);
  testing::internal::CaptureStdout();
  bl.read_data_file(bl.settings().data_file.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(bl.table().builds(5), 123u);
  EXPECT_DOUBLE_EQ(bl.table().figures(5).trans_mean, 123456789012345.67);
  EXPECT_DOUBLE_EQ(bl.table().figures(5).bytes_max, 9.5e17);
}

// Saving must never cost the baseline already on disk. Every case works as
// root as well.
TEST_F(BaselineFiles, FailedSaveKeepsOldFileAndChangeFlag) {
  start_at(0);
  bl.table().set_builds(9, 1);
  bl.table().edit(9).trans_mean = 77;

  {  // the directory of the file does not exist
    // The directory does not exist: the save returns 0, prints on stdout, adds a perror line on
    // stderr and leaves the change flag set.
    std::string p = path("missing/baseline.dat");
    bl.table().mark_changed();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bl.save_data_file(p.c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Fail to write baseline file " + p + ". Please try again later.\n");
    EXPECT_TRUE(Contains(err, ": No such file or directory\n"));  // perror form
    EXPECT_EQ(bl.table().changed(), 1u);
  }
  {  // the name is taken by a directory
    std::string p = path("adir");
    std::filesystem::create_directory(p);
    write_text(p + "/inside", "keep");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bl.save_data_file(p.c_str()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(), "Fail to write baseline file"));
    EXPECT_EQ(bl.table().changed(), 1u);
    EXPECT_EQ(read_text(p + "/inside"), "keep");
  }
  {  // the disk fills up while writing: the old file stays as it was
    const std::string old = full_file();
    write_text(bl.settings().data_file.c_str(), old);
    // The file-size limit of 4096 bytes is far below the 21634 bytes a full save needs, so the
    // write fails partway. SIGXFSZ would end the process by default, so it is ignored and the
    // write reports the error instead. The limit and the handler are restored before any assertion
    // can return early.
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
    int r = bl.save_data_file(bl.settings().data_file.c_str());
    testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &prev, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, std::string("Fail to write baseline file ") + bl.settings().data_file.c_str() +
                       ". Please try again later.\n");
    EXPECT_EQ(bl.table().changed(), 1u);
    // The old file reads back unchanged, so the partial write never replaced it.
    EXPECT_EQ(read_text(bl.settings().data_file.c_str()), old);
  }
  // No temporary file is left behind.
  EXPECT_EQ(files_in_dir(), (std::vector<std::string>{"adir", "baseline.dat"}));

  // The next attempt succeeds and clears the flag.
  EXPECT_EQ(bl.save_data_file(bl.settings().data_file.c_str()), 1);
  EXPECT_EQ(bl.table().changed(), 0u);
  EXPECT_TRUE(Contains(read_text(bl.settings().data_file.c_str()), "\n0  9  1          77.00 "));
}

TEST_F(BaselineFiles, SaveThroughASymlinkReplacesItsTarget) {
  start_at(0);
  std::filesystem::create_directory(path("real"));
  write_text(path("real/b.dat"), "old\n");
  std::filesystem::create_symlink(path("real/b.dat"), path("link.dat"));
  bl.table().set_builds(0, 1);
  // The link stays a link, and the new content goes to real/b.dat, the file it points to.
  ASSERT_EQ(bl.save_data_file(path("link.dat").c_str()), 1);
  EXPECT_TRUE(std::filesystem::is_symlink(path("link.dat")));
  EXPECT_EQ(read_text(path("real/b.dat")).substr(0, 130), kHeader);
}

TEST_F(BaselineFiles, HistoryLineCarriesBuildCountBeforeTheBuild) {
  bl.settings().v9 = true;
  bl.settings().debug_level = 2;
  bl.settings().interval = 10;
  bl.settings().alert_to_sec = 1;  // factor 6
  bl.settings().valid_points = 0;
  const int64_t t0 = local_epoch(2026, 3, 2, 10, 0, 0);
  start_at(t0);
  testing::internal::CaptureStdout();
  // Samples at Monday 10:00 have counts 10, 20 and 30 with 100 bytes each. The 11:00:09 sample
  // moves to the next hour and builds slot 34. The history line records count 0, the count before
  // this build, with values at factor 6: mean 20 gives 120, deviation 10 gives 60, max 30 gives
  // 180, min 10 gives 60, bytes give 600 with deviation 0. The build time follows the asterisks.
  step_at(t0 + 9, 10, 100);
  step_at(t0 + 19, 20, 100);
  step_at(t0 + 29, 30, 100);
  step_at(local_epoch(2026, 3, 2, 11, 0, 9), 1, 1);
  std::string out = testing::internal::GetCapturedStdout();

  std::string hist = read_text(bl.settings().history_file.c_str());
  EXPECT_EQ(hist,
            "1 10  0         120.00          60.00         180.00          60.00         600.00  "
            "         0.00         600.00         600.00 ****Mon Mar  2 11:00:09 2026\n");
  EXPECT_TRUE(Contains(out, "--------  for day 1, hour 10 during 10.0 seconds --------\n"
                             "trans_aver:\t\t20.000000\ntrans_deviation:\t10.000000\n"));
  EXPECT_TRUE(Contains(out, "dump history baseline datafile " + std::string(bl.settings().history_file.c_str()) +
                             ".\nbuild with old baseline required?  0\n"));
  EXPECT_TRUE(Contains(out, "Get entry for day 1, 10:00:19, entry count:  20, bytes: 100\n"));

  // Appended, never rewritten; the classic collector writes none.
  bl.append_history(bl.settings().history_file.c_str(), t0, 1, 10, {1, 1, 1, 1, 1, 1, 1, 1});
  EXPECT_EQ(read_text(bl.settings().history_file.c_str()).rfind(hist, 0), 0u);
  EXPECT_TRUE(Contains(read_text(bl.settings().history_file.c_str()), "\n1 10  1 "));

  // In classic mode the same hour is still built, but no history file appears.
  bl.settings().v9 = false;
  std::filesystem::remove(bl.settings().history_file.c_str());
  qxtest::restart_baseline(bl);
  start_at(t0);
  step_at(t0 + 9, 10, 100);
  step_at(local_epoch(2026, 3, 2, 11, 0, 9), 1, 1);
  EXPECT_EQ(bl.table().builds(34), 1u);
  EXPECT_FALSE(std::filesystem::exists(bl.settings().history_file.c_str()));
}

TEST_F(BaselineFiles, HistoryFileThatCannotBeOpenedIsReported) {
  start_at(0);
  std::string p = path("no/such/hist");
  testing::internal::CaptureStdout();
  // An unopenable history path returns 0 with the same message as a failed data save.
  EXPECT_EQ(bl.append_history(p.c_str(), 0, 0, 0, {}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Fail to write baseline file " + p + ". Please try again later.\n");

  // A v9 collector whose configuration names no history file keeps none and
  // does not complain at every build.
  bl.settings().v9 = true;
  bl.settings().debug_level = 2;
  bl.settings().history_file.clear();
  bl.settings().valid_points = 0;
  start_at(local_epoch(2026, 3, 2, 10, 0, 0));
  // The first step fills hour 10. The second, in hour 11, builds slot 34, and its captured output
  // holds no failure message.
  step_at(local_epoch(2026, 3, 2, 10, 1, 59), 5);
  testing::internal::CaptureStdout();
  step_at(local_epoch(2026, 3, 2, 11, 0, 59), 5);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(bl.table().builds(34), 1u);
  EXPECT_TRUE(Lacks(out, "Fail to write"));
  EXPECT_TRUE(Contains(out, "build with old baseline required?  0\n"));
}

}  // namespace
