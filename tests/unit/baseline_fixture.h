// Shared set-up of the baseline unit tests: explicit TZ, fake clock, a
// fresh baseline object and a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "baseline/baseline.h"
#include "base/clock.h"
#include "base/settings.h"
#include "table/transaction_table.h"

#include "rules/rule_set.h"
#include "tests/support/baseline.h"
#include "tests/support/rule_set.h"  // g_rs: the rule set a baseline switch reads into

namespace bltest {

inline void set_tz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Seconds since the epoch of a local wall-clock time under the current TZ.
inline int64_t local_epoch(int y, int mo, int d, int h, int mi, int s, int isdst = -1) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = isdst;
  return static_cast<int64_t>(mktime(&tm));
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// One data line as the data file carries it.
inline std::string data_line(int day, int hour, int flag, const double v[8]) {
  char buf[512];
  snprintf(buf, sizeof buf, "%d %2d %2d %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f\n",
           day, hour, flag, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
  return buf;
}

inline ::testing::AssertionResult Contains(const std::string& hay, const std::string& needle) {
  if (hay.find(needle) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing: [" << needle << "]\nin: [" << hay << "]";
}

inline ::testing::AssertionResult Lacks(const std::string& hay, const std::string& needle) {
  if (hay.find(needle) == std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "unexpected: [" << needle << "]\nin: [" << hay << "]";
}

inline const char* kHeader =
    "#Day Hour Flag Entry Aver.    Entry Devia.   Entry Max      Entry Min      Bytes Aver.    "
    "Bytes Devia.   Bytes Max      Bytes Min\n";

class BaselineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_tz("UTC");
    bl.settings().v9 = false;
    bl.settings().interval = 0;
    // Settings every test relies on, stated rather than inherited.
    bl.settings().alert_to_sec = 1;
    bl.settings().entry_lower_fold = 2;
    bl.settings().entry_upper_fold = 2;
    bl.settings().bytes_lower_fold = 2;
    bl.settings().bytes_upper_fold = 2;
    bl.settings().abs_bytes_lower = bl.settings().abs_bytes_upper = 0;
    bl.settings().use_abs_bytes_lower = bl.settings().use_abs_bytes_upper = 0;
    bl.settings().lower_duration = 5;
    bl.settings().upper_duration = 3;
    bl.settings().refresh_all = 0;
    bl.settings().valid_points = 1;
    bl.settings().max_build_times = 10;
    bl.add_rule_set("", "", "");  // one set: no switching
    bl.settings().interval = 60;

    char tmpl[] = "/tmp/qx_baseline_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string data = dir_ + "/baseline.dat";
    bl.settings().data_file = data;
    std::string hist = dir_ + "/hist.txt";
    bl.settings().history_file = hist;
  }

  void TearDown() override {
    qx_clock::use_real();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    set_tz("UTC");
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Starts the baseline at time t as start-up does.
  void start_at(int64_t t) {
    qx_clock::set_fake(t);
    bl.start();
  }

  // One baseline step at time t with the given counts since the last one.
  void step_at(int64_t t, double trans, double bytes = 0) {
    qx_clock::set_fake(t);
    bl.samples().set_counts(trans, bytes);
    bl.step(g_rs);
  }

  Baseline bl;  // the baseline under test
  std::string dir_;
};

}  // namespace bltest
