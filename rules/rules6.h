// IPv6 rules: the reduction of IPv6 flow records by prefix rules
// (`netwconf6`) and port rules (`portconf6`), read per rule block beside the
// IPv4 files. Key options are the IPv4 rule set's.
//
// Network rule line (fields split by blanks or tabs; '#' starts a comment):
//   <prefix> <label> <proto lo> <proto hi> <port lo> <port hi> <side> <option>
//     [<value> [<option2> <value2>]]
// `<prefix>` is an IPv6 prefix ("2001:db8::/32", no length: /128). Side,
// ports, protocols and the options are those of the IPv4 network rules:
// option 1 replaces the address by the prefix's first address, 2 by the
// address given as value, 3 cuts it to the prefix length given as value
// (any of 0..128), 0 keeps it. An address that no rule decides is cut to
// /64: one LAN, so that privacy addresses do not fill the table.
//
// Port rule line: the IPv4 port rule with one prefix in place of its low
// and high addresses:
//   <prefix> <proto lo> <proto hi> <port lo> <port hi> <side> <option>
//     [<value> [<option2> <value2>]]
// Without a port rule file, the IPv4 port rules that cover every IPv4
// address (0.0.0.0 to 255.255.255.255) apply to IPv6 records too.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/addr6.h"
#include "base/flow_record6.h"
#include "rules/rule_set.h"

namespace qx_rules {

// The cut of an address no network rule decides.
constexpr unsigned kDefaultCut6 = 64;

struct Net6Rule {
  qx::Addr6 lo;        // the prefix's first address
  qx::Addr6 hi;        // and its last
  unsigned len = 0;    // prefix length
  uint32_t label = 0;  // echoed only
  uint32_t proto_lo = 0, proto_hi = 0;
  uint32_t port_lo = 0, port_hi = 0;
  char side = 0;       // 'S', 'D' or 'A'
  uint32_t option = 0;   // this side's option
  qx::Addr6 addr;      // option 2's address
  unsigned cut = 0;    // option 3's prefix length
  uint32_t option2 = 0;  // the opposite side's option
  qx::Addr6 addr2;
  unsigned cut2 = 0;
};

}  // namespace qx_rules

// The IPv6 rules of one rule block.
struct RuleSet6 {
  std::vector<qx_rules::Net6Rule> net;
  // Port rules over address ranks: the rule prefixes cut the address line
  // into stretches (bounds holds where each begins); an address's rank is
  // its stretch's index, and a rule covers the ranks of its prefix. The
  // IPv4 port rule matching then serves unchanged.
  std::vector<qx::Addr6> bounds;
  qx_rules::RuleTable<qx_rules::PortRule> ports;
  bool ports_given = false;  // portconf6 read; else the IPv4 rules for all addresses

  uint32_t rank(const qx::Addr6& a) const;
};

// The files are read by rules/rules6_files.h.
// No IPv6 port file: the IPv4 port rules covering every IPv4 address apply.
void ports6_from_ipv4(RuleSet6& r6, const RuleSet& rs);

// Reduces an IPv6 record's addresses and ports (key options excepted).
void sift6(const RuleSet6& r6, FlowRecord6& rec);
