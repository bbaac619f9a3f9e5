// The IPv6 rule file readers (the lines are described in rules/rules6.h).
#pragma once

#include "rules/rule_set.h"
#include "rules/rules6.h"

// Reads the IPv6 network rules, replacing those in force, and echoes each
// one. 0 on success; -1 when the file cannot be opened, 1 for an invalid
// rule, after the message; the rules in force stay then.
int read_network6_rules(RuleSet6& r6, const char* path);
// The same for the IPv6 port rules.
int read_port6_rules(RuleSet6& r6, const char* path);

// Sets rs.v6 to a block's IPv6 rules: the files named (an empty name: the
// defaults; the port defaults come from rs's IPv4 port rules, so these are
// read first). 0, or the reader's status after its message; rs.v6 stays
// then.
int load_rules6(RuleSet& rs, const char* network6, const char* port6);
