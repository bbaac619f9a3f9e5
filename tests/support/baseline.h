// Fresh baseline objects between the cases of one test, as a new collector
// would start with.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "baseline/baseline.h"
#include "format/dump_records.h"

namespace qxtest {

// A new baseline in place of bl that keeps bl's configuration (what start-up
// sets and the configuration file gives): tables, samples, counters, alerts
// and rule switching start afresh.
inline void restart_baseline(Baseline& bl) {
  auto held = std::make_unique<Baseline>();  // over a megabyte of rule-file names
  Baseline& fresh = *held;
  fresh.baselineV9 = bl.baselineV9;
  fresh.ipv6Baseline = bl.ipv6Baseline;
  fresh.debugLevel = bl.debugLevel;
  fresh.baselineInterval = bl.baselineInterval;
  fresh.alertToSec = bl.alertToSec;
  fresh.entryLowerFold = bl.entryLowerFold;
  fresh.entryUpperFold = bl.entryUpperFold;
  fresh.bytesLowerFold = bl.bytesLowerFold;
  fresh.bytesUpperFold = bl.bytesUpperFold;
  fresh.absBytesLowerLmt = bl.absBytesLowerLmt;
  fresh.absBytesUpperLmt = bl.absBytesUpperLmt;
  fresh.useAbsBytesLower = bl.useAbsBytesLower;
  fresh.useAbsBytesUpper = bl.useAbsBytesUpper;
  fresh.lowerDuration = bl.lowerDuration;
  fresh.upperDuration = bl.upperDuration;
  fresh.refreshAll = bl.refreshAll;
  fresh.validPoints = bl.validPoints;
  fresh.maxBuildTimes = bl.maxBuildTimes;
  memcpy(fresh.baselineDataFile, bl.baselineDataFile, sizeof fresh.baselineDataFile);
  memcpy(fresh.baselineHistFile, bl.baselineHistFile, sizeof fresh.baselineHistFile);
  memcpy(fresh.network_conf, bl.network_conf, sizeof fresh.network_conf);
  memcpy(fresh.port_conf, bl.port_conf, sizeof fresh.port_conf);
  memcpy(fresh.keyopts_conf, bl.keyopts_conf, sizeof fresh.keyopts_conf);
  memcpy(fresh.network6_conf, bl.network6_conf, sizeof fresh.network6_conf);
  memcpy(fresh.port6_conf, bl.port6_conf, sizeof fresh.port6_conf);
  fresh.ipv6Series = bl.ipv6Series;
  fresh.rule_num = bl.rule_num;
  bl = fresh;
}

// A new baseline in place of bl for reading another configuration file:
// only what start-up sets before reading one (flavour, interval, IPv6
// series) is kept.
inline void fresh_baseline_for_conf(Baseline& bl) {
  auto held = std::make_unique<Baseline>();
  Baseline& fresh = *held;
  fresh.baselineV9 = bl.baselineV9;
  fresh.baselineInterval = bl.baselineInterval;
  fresh.ipv6Series = bl.ipv6Series;
  bl = fresh;
}

// A pending header addition of the baseline as the dump header carries it
// ("" when none): the header written with it alone, less "CR" and "|\n".
inline std::string header_field(const DumpAlert& entry, const DumpAlert& traffic,
                                const DumpRuleChange& rules) {
  HeaderRecord h;
  h.entry = entry;
  h.traffic = traffic;
  h.rules = rules;
  const std::string line = format_header(h);
  return line.substr(2, line.size() - 4);
}
inline std::string entry_alert_field(const Baseline& bl) { return header_field(bl.entryAlert, {}, {}); }
inline std::string traffic_alert_field(const Baseline& bl) { return header_field({}, bl.trafficAlert, {}); }
inline std::string rule_change_field(const Baseline& bl) { return header_field({}, {}, bl.ruleChange); }

}  // namespace qxtest
