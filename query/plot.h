// Pictures as self-contained SVG: traffic per interval from dump files, and
// the weekly baseline from a baseline data file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/baseline_file.h"

namespace query {

// One dump interval: its start, what it carried and the alerts its header
// reported.
struct IntervalPoint {
  uint32_t time = 0;
  double transactions = 0, bytes = 0;
  char entry_alert = 0;    // 'H' above the band, 'L' below, 0 none
  char traffic_alert = 0;  // the same for bytes
  int rule_from = 0, rule_to = 0;  // a rule change, 0 when none
};

// Bytes and transactions per interval as two time series, the alerts and
// rule changes marked; times in local time. No external fonts or scripts.
std::string traffic_svg(const std::vector<IntervalPoint>& points, const std::string& title);

// The baseline of the 168 hours of the week, transactions and bytes per
// minute: mean, largest and smallest, and with folds the alert band around
// the mean. Hours without a baseline are shaded. folds may be null.
std::string baseline_svg(const BaselineWeek& week, const BaselineFolds* folds, const std::string& title);

}  // namespace query
