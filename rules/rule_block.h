// One rule block: the network, port and key option files (and with the
// IPv6 series the IPv6 rule files) that are in force together. The
// collector loads block 1 at start-up; the baseline loads another when its
// schedule switches blocks.
#pragma once

#include "rules/rule_set.h"

struct RuleBlockFiles {
  const char* network = "";
  const char* port = "";
  const char* keyopts = "";
  const char* network6 = "";  // empty: every IPv6 address is cut to /64
  const char* port6 = "";     // empty: the IPv4 port rules over all addresses
};

// Reads the block's files in that order into rs, each announced by its
// "... conf=<file>" line; the IPv6 files only with `ipv6`. Returns 0, or
// the status of the first reader that failed (after its message): the
// collector ends with it. The files read before the failing one stay in
// force.
int load_rule_block(RuleSet& rs, const RuleBlockFiles& files, bool ipv6);
