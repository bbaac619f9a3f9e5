// Port rules: the rule file readers of both address families and the port
// reduction of both collectors.
#pragma once

#include <cstdint>
#include <vector>

#include "rules/rule_set.h"

// As read_allowedNetwork: 0 on success, else the exit status (-1 or 1)
// after the message; the table in force is left unchanged on failure. A step
// of 0 is refused for option 3 and for option2 3 alike (status 1).
int read_allowedPorts(RuleSet& rs, const char* CONF_FILE);
void clearPortConf(RuleSet& rs);
// The same for the IPv6 port rules (rules/rules6.h gives the line).
int read_ports6(RuleSet6& r6, const char* path);
// Replaces the port rule table in force by `rules` (the IPv6 port rules use
// it with address ranks in place of addresses).
void install_port_rules(RuleSet& rs, std::vector<qx_rules::PortRule> rules);
// The checks every port rule passes: false after the message that names the
// file and line.
bool port_rule_valid(const qx_rules::PortRule& r, const char* CONF_FILE, int lineNo);

uint32_t portSift(const RuleSet& rs, uint32_t ipNbr, char orig, int prtnbr, int port, int* oppoPort, int* thisDone,
                  int* oppoDone);
int portFilter(const RuleSet& rs, uint32_t srcIP, uint32_t dstIP, uint32_t* sport, uint32_t* dport, uint32_t proto);
