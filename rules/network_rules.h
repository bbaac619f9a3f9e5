// Network rules: the rule file readers of both address families and the
// IPv4 address reduction of both collectors.
#pragma once

#include <cstdint>

#include "rules/rule_set.h"

// Replaces the network rule table by the file's rules, echoing each rule.
// Returns 0 on success. On failure the message has been printed and the
// result is the exit status the caller must end with (-1: file cannot be
// opened; 1: invalid reset value); the table in force is left unchanged.
// More than MAX_RULES rules: the first MAX_RULES are kept and one message
// names the line where the ignored rest begins.
int read_allowedNetwork(RuleSet& rs, const char* CONF_FILE);
void clearNetworkConf(RuleSet& rs);
// Reads the IPv6 network rules (rules/rules6.h gives the line), replacing
// those in force, and echoes each one. 0 on success; -1 when the file cannot
// be opened, 1 for an invalid rule, after the message; the rules in force
// stay then.
int read_network6(RuleSet6& r6, const char* path);

// Prefix masks by prefix length / 8 (0, 8, 16, 24, 32 bits).
extern const uint32_t IPPFX[5];

uint32_t ipSift(const RuleSet& rs, uint32_t ipNbr, char orig, int pronbr, uint32_t port, uint32_t* oppoIP,
                int* thisDone, int* oppoDone);
int ipFilter(const RuleSet& rs, uint32_t* src, uint32_t* dst, uint32_t sport, uint32_t dport, uint32_t proto);
