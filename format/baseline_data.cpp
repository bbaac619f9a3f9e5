/*
 * Parses the baseline data file into a week of 168 hour slots. Each non-comment line is split into
 * up to eleven fields, then checked for a day, an hour and eight bounded values before it is
 * stored in its slot. Lines that fail a check are counted and reported through the optional
 * callback.
 */
#include "format/baseline_data.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// The values the collector writes and accepts: finite, within 1e18.
bool in_bound(double v) { return std::isfinite(v) && std::fabs(v) <= 1e18; }

}  // namespace

bool read_baseline_week(const char* path, BaselineWeek* week, const BaselineSkipFn& on_skip) {
  *week = BaselineWeek{};
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) return false;
  read_baseline_week(fp, week, on_skip);
  fclose(fp);
  return true;
}

void read_baseline_week(FILE* fp, BaselineWeek* week, const BaselineSkipFn& on_skip) {
  *week = BaselineWeek{};
  qx_conf::ConfigLines lines(fp, kBaselineDataMaxLine);
  // Fields as wide as the line, so that a value of any width the writer
  // produced is read whole rather than cut.
  char fields[11][kBaselineDataMaxLine + 1];
  // Every rejected line passes through here, so skipped_lines and the callback always agree.
  auto skip = [&](BaselineSkip why) {
    ++week->skipped_lines;
    if (on_skip) on_skip(why, lines);
  };
  while (lines.next()) {
    if (lines.comment()) continue;
    if (lines.too_long()) {
      skip(BaselineSkip::too_long);
      continue;
    }
    int n = 0;
    split_fields(lines.c_str(), " \t\n", &fields[0][0], 11, static_cast<int>(sizeof fields[0]), &n);
    if (n == 0) continue;  // a blank line
    long day = strtol(fields[0], nullptr, 10), hour = strtol(fields[1], nullptr, 10);
    if (n < 11 || day < 0 || day > 6 || hour < 0 || hour > 23) {
      skip(BaselineSkip::no_hour);
      continue;
    }
    double v[8];
    bool sane = true;
    for (int i = 0; sane && i < 8; ++i) {
      // atof reads text that is not a number as 0, which passes the bound check.
      v[i] = atof(fields[3 + i]);
      sane = in_bound(v[i]);
    }
    if (!sane) {
      skip(BaselineSkip::out_of_bound);
      continue;
    }
    // Day 2, hour 5 lands in slot 53. A later line for the same slot overwrites it; hours_named
    // counts that slot once, while data_lines counts both lines.
    BaselineHour& h = week->hours[day * 24 + hour];
    if (!h.named) ++week->hours_named;
    h.named = true;
    h.builds = static_cast<uint32_t>(strtol(fields[2], nullptr, 10));
    h.trans_mean = v[0], h.trans_devia = v[1], h.trans_max = v[2], h.trans_min = v[3];
    h.bytes_mean = v[4], h.bytes_devia = v[5], h.bytes_max = v[6], h.bytes_min = v[7];
    ++week->data_lines;
  }
}
