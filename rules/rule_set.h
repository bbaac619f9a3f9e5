// One rule set in force: network rules and port rules, each with an index
// per side, and the key options. Read by the decoders, replaced by the
// readers (at start-up and when the baseline switches rule sets).
#pragma once

#include <memory>
#include <vector>

#include "rules/rule_index.h"
#include "rules/rule_tables.h"

struct RuleSet6;

// Most rules a network or port rule file gives.
constexpr int MAX_RULES = 50000;

struct RuleSet {
  std::vector<qx_rules::NetRule> net;  // network rules in file order
  qx_rules::RuleIndex net_index[2];    // source side, destination side
  int Tott = 0;                        // number of network rules
  std::vector<qx_rules::PortRule> ports;
  qx_rules::RuleIndex port_index[2];
  int Pott = 0;                        // number of port rules
  // key options: 1 clears the field in every record
  int RESET_SOURCEMAC = 0;
  int RESET_DESTINMAC = 0;
  int RESET_SNMPINITF = 0;
  int RESET_SNMPOUITF = 0;
  int RESET_ASNSOURCE = 0;
  int RESET_ASNDESTIN = 0;
  // The block's IPv6 rules (rules/rules6.h); null: every IPv6 address is
  // cut to /64 and no port rule applies.
  std::shared_ptr<RuleSet6> v6;
};
