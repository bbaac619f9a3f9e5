// One rule set in force: network rules and port rules, each with an index
// per side, and the key options. Read by the decoders, replaced by the
// readers (at start-up and when the baseline switches rule sets).
#pragma once

#include <memory>

#include "rules/rule_tables.h"

struct RuleSet6;

namespace qx_rules {

// Most rules a network or port rule file gives.
constexpr int kMaxRules = 50000;

// The key options: nonzero clears the field in every record.
struct KeyOptions {
  int source_mac = 0;
  int dest_mac = 0;
  int input_interface = 0;
  int output_interface = 0;
  int source_as = 0;
  int dest_as = 0;
};

}  // namespace qx_rules

struct RuleSet {
  qx_rules::RuleTable<qx_rules::NetRule> net;
  qx_rules::RuleTable<qx_rules::PortRule> ports;
  qx_rules::KeyOptions keys;
  // The block's IPv6 rules (rules/rules6.h); null: every IPv6 address is
  // cut to /64 and no port rule applies.
  std::shared_ptr<RuleSet6> v6;
};
