// Port rules: the IPv4 rule file reader and the port reduction of both
// collectors (the IPv6 port rules use it too, over address ranks).
#pragma once

#include <cstdint>

#include "rules/rule_lines.h"
#include "rules/rule_set.h"

// As read_network_rules: 0 on success, else the exit status (-1 or 1) after
// the message; the table in force is left unchanged on failure. A step of 0
// is refused for option 3 and for option2 3 alike (status 1).
int read_port_rules(RuleSet& rs, const char* path);

namespace qx_rules {

// The fields after a port rule's addresses (from field `first` on), alike
// in both address families: protocols, ports, side, option [value [option2
// value2]]. False after the message when a value is refused.
bool read_port_rule_options(RuleLine& l, int first, const char* path, PortRule* r);
// Ends a port rule's echo after its addresses.
void echo_port_rule_options(const PortRule& r);

}  // namespace qx_rules

// Classic collector, one side at a time, as sift_address
// (rules/network_rules.h): the port on `side` of the flow whose address
// there is `addr`.
uint32_t sift_port(const qx_rules::RuleTable<qx_rules::PortRule>& ports, uint32_t addr, char side,
                   int proto, int port, int* opposite, int* done, int* opposite_done);
// v9 collector, both sides at once (qx_rules::reduce_sides), matching the
// addresses as given. 1 when a rule matched either side, else 0.
int reduce_ports(const qx_rules::RuleTable<qx_rules::PortRule>& ports, uint32_t src, uint32_t dst,
                 uint32_t* sport, uint32_t* dport, uint32_t proto);
