// What the baseline is told: the collector's part at start-up, the rest
// from the baseline configuration file. Names the operator sees in that
// file are noted beside the fields that hold them.
#pragma once

#include <string>

struct BaselineSettings {
  // --- From the collector ----------------------------------------------
  // The v9 collector reads "debugLevel" and "histBSfile" and prints more.
  bool v9 = false;
  int debug_level = 1;   // "debugLevel"
  long interval = 0;     // seconds between two steps (the dump interval)

  // --- From the configuration file -------------------------------------
  // "ipv6Baseline": IPv6 transactions count toward the baseline too (by
  // default it learns from IPv4 alone, so that existing thresholds and
  // learned hours keep their meaning).
  bool ipv6_baseline = false;
  int alert_to_sec = 0;           // "alertToSecond"
  double entry_lower_fold = 0;    // "entryLowerFold"
  double entry_upper_fold = 0;    // "entryUpperFold"
  // "bytesLowerThreshold" / "bytesUpperThreshold": a fold of the
  // deviation, or an absolute limit when use_abs_bytes_* is 1.
  double bytes_lower_fold = 0;
  double bytes_upper_fold = 0;
  double abs_bytes_lower = 0;
  double abs_bytes_upper = 0;
  int use_abs_bytes_lower = 0;
  int use_abs_bytes_upper = 0;
  unsigned lower_duration = 0;    // "upMoveMin"
  unsigned upper_duration = 0;    // "downMoveMin"
  unsigned refresh_all = 0;       // "refreshAll"
  unsigned valid_points = 0;      // "validPoints"
  unsigned max_build_times = 0;   // "maxBuildTimes"
  std::string data_file;          // "baselineData"
  std::string history_file;       // "histBSfile"
};
