// The collectors' stats file: the counters summed since start, the last
// dump and the baseline's alert state, as Prometheus text.
#pragma once

#include <cstdint>
#include <string>

#include "base/alert_status.h"
#include "base/dump_counters.h"

// The totals since start plus what the stats file says about the last dump.
struct CounterTotals {
  DumpCounters sum;
  uint64_t dumps = 0;
  double last_dump_seconds = 0;   // duration of the last dump
  int64_t last_dump_time = 0;     // when it ended, seconds since the epoch
  int64_t start_time = 0;         // when the collector started
};

// The labels every stats file sample carries: collector="<program>", and
// quorix_instance="<instance>" unless instance is empty.
std::string prometheus_labels(const std::string& program, const std::string& instance);

// The counters' and the dumps' families.
std::string prometheus_text(const std::string& program, const CounterTotals& t,
                            const std::string& instance = "");

// The alert families, every sample labelled with `labels` (as
// prometheus_labels makes them).
std::string alert_metrics_text(const std::string& labels, const AlertStatus& s);
