// The collector's baseline data file and the alert folds of its baseline
// configuration, read for pictures: per-minute values as the file holds
// them, nothing of the collector's state touched.
#pragma once

#include <cstdint>
#include <string>

namespace query {

// One hour of the week (day of week × 24 + hour, local time, 0 = Sunday 0h).
struct BaselineHour {
  uint32_t builds = 0;  // 0: the hour has no baseline
  // Per minute, as in the file: mean, deviation, largest and smallest.
  double trans_mean = 0, trans_devia = 0, trans_max = 0, trans_min = 0;
  double bytes_mean = 0, bytes_devia = 0, bytes_max = 0, bytes_min = 0;
};

struct BaselineWeek {
  BaselineHour hours[168];
  int data_lines = 0;     // lines taken, at most one counted per line
  int hours_named = 0;    // hours of the week some line gave values for
  int skipped_lines = 0;  // over-long, short, out of range or unbounded values
};

// Reads a baseline data file the way the collector loads it: lines of at
// most 511 characters (longer ones ignored whole), '#' lines skipped, eleven
// fields, a day 0-6 and an hour 0-23, values finite and within 1e18; a later
// line for an hour replaces an earlier one. False when the file cannot be
// opened (errno tells why).
bool read_baseline_week(const char* path, BaselineWeek* week);

// The alert settings of a baseline configuration file. A byte threshold is
// either a fold of the deviation ("2.5,S") or an absolute limit in bytes per
// baseline step ("1000000,B").
struct BaselineFolds {
  double entry_upper = 0, entry_lower = 0;
  double bytes_upper = 0, bytes_lower = 0;
  double bytes_upper_abs = 0, bytes_lower_abs = 0;
  bool use_bytes_upper_abs = false, use_bytes_lower_abs = false;
  bool have_entry_upper = false, have_entry_lower = false;
  bool have_bytes_upper = false, have_bytes_lower = false;
};

// Reads the fold keys of a baseline configuration file: lines of at most 511
// characters, '#' lines skipped, keys taken inside the common block or a rule
// block, the last occurrence winning. Other keys and the rule sets are not
// checked here. False when the file cannot be opened.
bool read_baseline_folds(const char* path, BaselineFolds* folds);

}  // namespace query
