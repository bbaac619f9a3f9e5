#include "rules/port_rules.h"

#include <cctype>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/conf_num.h"
#include "base/config_line.h"

using qx_rules::PortRule;
using qx_rules::RuleIndex;

namespace {

// This side's port under a rule's option; options other than 1..3 keep it.
// A step of 0 never reaches here: the reader refuses it.
uint32_t apply_option(const PortRule& r, uint32_t port) {
  switch (r.option) {
    case 1: return r.port_lo;
    case 2: return r.value;
    case 3: return port / r.value * r.value;
    default: return port;
  }
}

// The opposite port under a rule's option2 1..5; `own` is the port that
// options2 4 and 5 copy. False for option2 0 (nothing happens).
bool apply_option2(const PortRule& r, uint32_t first_port, uint32_t own, uint32_t* opposite) {
  switch (r.option2) {
    case 1: *opposite = first_port; return true;
    case 2: *opposite = r.value2; return true;
    case 3: *opposite = *opposite / r.value2 * r.value2; return true;
    case 4: *opposite = own; return true;
    case 5: *opposite = 0u - own; return true;
    default: return false;
  }
}

// The checks every port rule passes: false after the message that names
// the file and line.
bool port_rule_valid(const PortRule& r, const char* path, int line) {
  if (r.option == 3 && r.value == 0) {
    printf("%s:Your resetValue %d  in line %d should be greater than 1\n", path,
           static_cast<int>(r.value), line);
    return false;
  }
  if (r.option2 > 5) {
    printf("%s: Wrong Option2 value %d in line %d\n", path, static_cast<int>(r.option2), line);
    return false;
  }
  // Rounding the opposite port to a step of 0 would divide by zero.
  if (r.option2 == 3 && r.value2 == 0) {
    printf("%s:Your resetValue %d  in line %d should be greater than 1\n", path,
           static_cast<int>(r.value2), line);
    return false;
  }
  return true;
}

}  // namespace

namespace qx_rules {

const std::vector<PortRule>& port_rules(const RuleSet& rs) { return rs.ports.rules(); }
size_t port_index_bytes(const RuleSet& rs) { return rs.ports.index_bytes(); }

bool read_port_rule_options(RuleLine& l, int first, const char* path, PortRule* r) {
  const int n = l.count() - first;
  r->proto_lo = qx_conf::conf_uint(l.field(first));
  r->proto_hi = qx_conf::conf_uint(l.field(first + 1));
  r->port_lo = qx_conf::conf_uint(l.field(first + 2));
  r->port_hi = qx_conf::conf_uint(l.field(first + 3));
  r->side = static_cast<char>(toupper(static_cast<unsigned char>(l.field(first + 4)[0])));
  r->option = qx_conf::conf_uint(l.field(first + 5));
  if (n >= 7) r->value = qx_conf::conf_uint(l.field(first + 6));
  if (n == 9) {
    r->option2 = qx_conf::conf_uint(l.field(first + 7));
    r->value2 = qx_conf::conf_uint(l.field(first + 8));
  }
  return port_rule_valid(*r, path, l.number());
}

void echo_port_rule_options(const PortRule& r) {
  printf(" %d %d %d %d %c %d %d %d %d\n", static_cast<int>(r.proto_lo),
         static_cast<int>(r.proto_hi), static_cast<int>(r.port_lo), static_cast<int>(r.port_hi),
         r.side, static_cast<int>(r.option), static_cast<int>(r.value), static_cast<int>(r.option2),
         static_cast<int>(r.value2));
}

}  // namespace qx_rules

int read_port_rules(RuleSet& rs, const char* path) {
  // Read into a staging table; the table in force changes only on success.
  std::vector<PortRule> staged;
  const int status =
      qx_rules::read_rule_lines(path, {11, 32, 8, true, false}, [&](qx_rules::RuleLine& l) {
        PortRule r;
        r.addr_lo = dotted_to_uint(l.field(0));
        r.addr_hi = dotted_to_uint(l.field(1));
        if (!qx_rules::read_port_rule_options(l, 2, path, &r)) return 1;
        printf("%08x %08x", r.addr_lo, r.addr_hi);
        qx_rules::echo_port_rule_options(r);
        staged.push_back(r);
        return 0;
      });
  if (status == 0) rs.ports.install(std::move(staged));
  return status;
}

uint32_t sift_port(const qx_rules::RuleTable<PortRule>& ports, uint32_t addr, char side, int proto,
                   int port, int* opposite, int* done, int* opposite_done) {
  const uint32_t p = static_cast<uint32_t>(port);
  if (ports.empty()) return p;
  const uint32_t pr = static_cast<uint32_t>(proto);
  for (uint32_t k = ports.first_match(addr, side, pr, p, 0); k != RuleIndex::kNone;
       k = ports.first_match(addr, side, pr, p, k + 1)) {
    const PortRule& r = ports[k];
    if (*opposite_done == 0) {
      uint32_t other = static_cast<uint32_t>(*opposite);
      if (apply_option2(r, r.port_lo, p, &other)) {
        *opposite = static_cast<int>(other);
        *opposite_done = 1;
      }
    }
    if (r.option <= 3) {
      *done = r.option == 0 ? 0 : 1;
      return apply_option(r, p);
    }
    // Any other option only lends its option2; a later rule decides.
    *done = 0;
  }
  return p;
}

int reduce_ports(const qx_rules::RuleTable<PortRule>& ports, uint32_t src, uint32_t dst,
                 uint32_t* sport, uint32_t* dport, uint32_t proto) {
  if (ports.empty()) return 0;
  const uint32_t s = ports.first_match(src, qx_rules::kSourceSide, proto, *sport, 0);
  const uint32_t d = ports.first_match(dst, qx_rules::kDestSide, proto, *dport, 0);
  const auto option2 = [](const PortRule& lead, const PortRule* trail, uint32_t own,
                          uint32_t* other) {
    // Option2 1 takes the lowest port of the other side's own rule, if it
    // has one.
    if (lead.option2 == 1) {
      if (trail == nullptr) return false;
      *other = trail->port_lo;
      return true;
    }
    return apply_option2(lead, 0, own, other);
  };
  const auto decided = qx_rules::reduce_sides(ports.rules(), s, d, RuleIndex::kNone, *sport, *dport,
                                              apply_option, option2);
  return decided.first || decided.second ? 1 : 0;
}
