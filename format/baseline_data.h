// The baseline data file: one line per hour of the week with its builds and
// per-minute mean, deviation, largest and smallest, of new transactions and
// of bytes. Read here for the collector (which loads it at start) and for
// qx_dump (which draws it); the collector writes it (baseline/).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "base/config_line.h"

// Longest line of the file; a longer one is ignored whole.
inline constexpr size_t kBaselineDataMaxLine = 511;

// One hour of the week (day of week × 24 + hour, local time, 0 = Sunday 0h).
struct BaselineHour {
  bool named = false;   // some line gave values for it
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

// Why a line that is neither a comment nor blank was passed over.
enum class BaselineSkip {
  too_long,      // beyond kBaselineDataMaxLine characters
  no_hour,       // fewer than eleven fields, or a day or hour out of range
  out_of_bound,  // a value not finite or beyond 1e18
};
using BaselineSkipFn = std::function<void(BaselineSkip, const qx_conf::ConfigLines&)>;

// Reads a baseline data file: '#' lines skipped, eleven fields, a day 0-6
// and an hour 0-23, values finite and within 1e18; a later line for an hour
// replaces an earlier one. on_skip (when given) hears of every line passed
// over, in file order. False when the file cannot be opened (errno tells
// why).
bool read_baseline_week(const char* path, BaselineWeek* week, const BaselineSkipFn& on_skip = {});
// The same from an open stream (a file, or text in memory by fmemopen);
// the stream stays open.
void read_baseline_week(FILE* fp, BaselineWeek* week, const BaselineSkipFn& on_skip = {});
