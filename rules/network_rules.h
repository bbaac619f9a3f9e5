// Network rules: the IPv4 rule file reader and the IPv4 address reduction
// of both collectors.
#pragma once

#include <cstdint>

#include "rules/rule_set.h"

// Replaces the network rule table by the file's rules, echoing each rule.
// Returns 0 on success. On failure the message has been printed and the
// result is the exit status the caller must end with (-1: file cannot be
// opened; 1: invalid reset value); the table in force is left unchanged.
// More than kMaxRules rules: the first kMaxRules are kept and one message
// names the line where the ignored rest begins.
int read_network_rules(RuleSet& rs, const char* path);

// Prefix masks by prefix length / 8 (0, 8, 16, 24, 32 bits).
extern const uint32_t kPrefixMasks[5];

// Classic collector, one side at a time: the address `addr` on `side` ('S'
// or 'D') under the first rule that decides it. A rule's option2 sets
// *opposite and *opposite_done unless *opposite_done is already set;
// *done says whether a rule decided this side.
uint32_t sift_address(const qx_rules::RuleTable<qx_rules::NetRule>& net, uint32_t addr, char side,
                      int proto, uint32_t port, uint32_t* opposite, int* done, int* opposite_done);
// v9 collector, both sides at once (qx_rules::reduce_sides). 1 when a rule
// matched either side, else 0 with both addresses untouched.
int reduce_addresses(const qx_rules::RuleTable<qx_rules::NetRule>& net, uint32_t* src,
                     uint32_t* dst, uint32_t sport, uint32_t dport, uint32_t proto);
