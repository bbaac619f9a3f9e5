// Fresh baseline objects between the cases of one test, as a new collector
// would start with.
#pragma once

#include <string>

#include "baseline/baseline.h"
#include "format/dump_records.h"

namespace qxtest {

// A new baseline in place of bl that keeps bl's configuration (what start-up
// sets and the configuration file gives, the rule sets among it): tables,
// samples, counters, alerts and rule switching start afresh.
inline void restart_baseline(Baseline& bl) {
  Baseline fresh;
  fresh.settings() = bl.settings();
  for (unsigned k = 0; k < bl.rule_sets(); ++k) {
    const RuleBlockFiles f = bl.rule_files(k);
    fresh.add_rule_set(f.network, f.port, f.keyopts, f.network6, f.port6);
  }
  if (bl.switches_ipv6_rules()) fresh.switch_ipv6_rules();
  bl = std::move(fresh);
}

// A new baseline in place of bl for reading another configuration file:
// only what start-up sets before reading one (flavour, interval, IPv6
// series) is kept.
inline void fresh_baseline_for_conf(Baseline& bl) {
  Baseline fresh;
  fresh.settings().v9 = bl.settings().v9;
  fresh.settings().interval = bl.settings().interval;
  if (bl.switches_ipv6_rules()) fresh.switch_ipv6_rules();
  bl = std::move(fresh);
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
inline std::string entry_alert_field(const Baseline& bl) {
  return header_field(bl.alert_state().transactions(), {}, {});
}
inline std::string traffic_alert_field(const Baseline& bl) {
  return header_field({}, bl.alert_state().traffic(), {});
}
inline std::string rule_change_field(const Baseline& bl) { return header_field({}, {}, bl.rule_change()); }

}  // namespace qxtest
