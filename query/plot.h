// Pictures as self-contained SVG: traffic per interval from dump files, and
// the weekly baseline from a baseline data file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/baseline_file.h"

namespace query {

// The protocols a traffic picture can split by.
enum ProtoGroup { pg_tcp, pg_udp, pg_icmp, pg_other, kProtoGroups };
ProtoGroup proto_group(uint32_t proto);

struct Counters {
  double bytes = 0, packets = 0, flows = 0, transactions = 0;
};

// One dump interval: its start and end, what it carried (in all and by
// protocol group) and the alerts its header reported.
struct IntervalPoint {
  uint32_t time = 0;
  uint32_t end = 0;  // the interval's end (the final log's name, or the next
                     // run's start); 0 when unknown: the usual interval is taken
  double transactions = 0, bytes = 0, packets = 0, flows = 0;
  Counters by_proto[kProtoGroups];
  char entry_alert = 0;    // 'H' above the band, 'L' below, 0 none
  char traffic_alert = 0;  // the same for bytes
  int rule_from = 0, rule_to = 0;  // a rule change, 0 when none
};

struct TrafficOptions {
  std::string title = "quorix traffic";
  // The weekly baseline drawn as a band behind the hours shown; folds give
  // the alert band, else the baseline's smallest to largest values.
  const BaselineWeek* baseline = nullptr;
  const BaselineFolds* folds = nullptr;
  bool split_proto = false;  // one line per protocol group
  bool utc = false;          // time axis in UTC instead of local time
  bool standalone = true;    // false: no XML declaration (inline in HTML)
};

// Rates per interval (points sorted by time): bits/s, packets/s and
// flows/s, each interval's counts over its own length, and transactions per
// minute (the baseline's unit). The line breaks where no interval was
// recorded; long windows are drawn in buckets of whole intervals. Alerts
// and rule changes are marked; every bucket carries its values as a tooltip.
// No external fonts or scripts.
std::string traffic_svg(const std::vector<IntervalPoint>& points, const TrafficOptions& opts);

// The baseline of the 168 hours of the week, transactions and bytes per
// minute: mean, largest and smallest, and with folds the alert band around
// the mean. Hours without a baseline are shaded. folds may be null.
std::string baseline_svg(const BaselineWeek& week, const BaselineFolds* folds, const std::string& title);

// Time-axis ticks for [t0, t1]: a step from 1 s to a week giving at most
// about max_ticks labels, aligned in local (or UTC) time; each tick with its
// label ("%H:%M:%S", "%H:%M" or "%m-%d") and, where the date changes or at
// the first tick, the date.
struct TimeTick {
  uint32_t time;
  std::string label, date;
};
std::vector<TimeTick> time_ticks(uint32_t t0, uint32_t t1, int max_ticks, bool utc);

}  // namespace query
