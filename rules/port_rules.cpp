#include "rules/port_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/conf_num.h"
#include "base/config_line.h"
#include "rules/rule_index.h"
#include "rules/rule_lines.h"
#include "rules/rule_tables.h"
#include "rules/rules6.h"

using qx::Addr6;
using qx_rules::PortRule;
using qx_rules::RuleBox;
using qx_rules::RuleIndex;

// Replaces the table in force whole, with one index per side (rules for
// either side are in both).
void install_port_rules(RuleSet& rs, std::vector<PortRule> rules) {
  RuleIndex index[2];
  for (int side = 0; side < 2; ++side) {
    const char letter = side == 0 ? 'S' : 'D';
    std::vector<RuleBox> boxes(rules.size());
    for (size_t k = 0; k < rules.size(); ++k) {
      const PortRule& r = rules[k];
      if (r.PT == letter || r.PT == 'A')
        boxes[k] = RuleBox{{r.PA, r.PE, r.PC}, {r.PB, r.PF, r.PD}};
      else
        boxes[k] = RuleBox{{1, 1, 1}, {0, 0, 0}};  // never matches this side
    }
    index[side].build(std::move(boxes));
  }
  rs.ports = std::move(rules);
  rs.port_index[0] = std::move(index[0]);
  rs.port_index[1] = std::move(index[1]);
  rs.Pott = static_cast<int>(rs.ports.size());
}

namespace {

bool matches(const PortRule& r, uint32_t ip, char orig, uint32_t proto, uint32_t port) {
  return r.PA <= ip && ip <= r.PB && r.PC <= proto && proto <= r.PD && r.PE <= port &&
         port <= r.PF && (r.PT == orig || r.PT == 'A');
}

uint32_t first_match(const RuleSet& rs, uint32_t ip, char orig, uint32_t proto, uint32_t port, uint32_t from) {
  if (orig == 'S' || orig == 'D') {
    const uint32_t pt[qx_rules::kDims] = {ip, port, proto};
    return rs.port_index[orig == 'S' ? 0 : 1].first(pt, from);
  }
  for (uint32_t k = from; k < rs.ports.size(); ++k)
    if (matches(rs.ports[k], ip, orig, proto, port)) return k;
  return RuleIndex::kNone;
}

// This side's port under a rule's option; options other than 1..3 keep it.
// A step of 0 never reaches here: the reader refuses it.
uint32_t apply_option(const PortRule& r, uint32_t port) {
  switch (r.PG) {
    case 1: return r.PE;
    case 2: return r.PH;
    case 3: return port / r.PH * r.PH;
    default: return port;
  }
}

// The opposite port under a rule's option2 1..5; `own` is the port that
// options2 4 and 5 copy. False for option2 0 (nothing happens).
bool apply_option2(const PortRule& r, uint32_t firstPE, uint32_t own, uint32_t* oppo) {
  switch (r.PI) {
    case 1: *oppo = firstPE; return true;
    case 2: *oppo = r.PJ; return true;
    case 3: *oppo = *oppo / r.PJ * r.PJ; return true;
    case 4: *oppo = own; return true;
    case 5: *oppo = 0u - own; return true;
    default: return false;
  }
}

// The fields after a rule's addresses (from field `first` on), alike in both
// families: protocols, ports, side, option [value [option2 value2]]. False
// after the message when a value is refused.
bool read_after_addresses(qx_rules::RuleLine& l, int first, const char* path, PortRule* r) {
  const int n = l.count() - first;
  r->PC = qx_conf::conf_uint(l.field(first));
  r->PD = qx_conf::conf_uint(l.field(first + 1));
  r->PE = qx_conf::conf_uint(l.field(first + 2));
  r->PF = qx_conf::conf_uint(l.field(first + 3));
  r->PT = static_cast<char>(toupper(static_cast<unsigned char>(l.field(first + 4)[0])));
  r->PG = qx_conf::conf_uint(l.field(first + 5));
  if (n >= 7) r->PH = qx_conf::conf_uint(l.field(first + 6));
  if (n == 9) {
    r->PI = qx_conf::conf_uint(l.field(first + 7));
    r->PJ = qx_conf::conf_uint(l.field(first + 8));
  }
  return port_rule_valid(*r, path, l.number());
}

// Ends a rule's echo after its addresses.
void echo_after_addresses(const PortRule& r) {
  printf(" %d %d %d %d %c %d %d %d %d\n", static_cast<int>(r.PC), static_cast<int>(r.PD),
         static_cast<int>(r.PE), static_cast<int>(r.PF), r.PT, static_cast<int>(r.PG),
         static_cast<int>(r.PH), static_cast<int>(r.PI), static_cast<int>(r.PJ));
}

// Every IPv6 rule prefix adds where it begins and where the stretch after it
// begins; rank 0 always begins at ::.
void set_bounds(RuleSet6& r6, const std::vector<std::pair<Addr6, Addr6>>& ranges) {
  std::vector<Addr6> b{Addr6{}};
  for (const auto& [lo, hi] : ranges) {
    b.push_back(lo);
    Addr6 after;
    if (hi.next(&after)) b.push_back(after);
  }
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  r6.bounds = std::move(b);
}

}  // namespace

namespace qx_rules {
const std::vector<PortRule>& port_rules(const RuleSet& rs) { return rs.ports; }
size_t port_index_bytes(const RuleSet& rs) { return rs.port_index[0].memory_bytes() + rs.port_index[1].memory_bytes(); }
}  // namespace qx_rules

void clearPortConf(RuleSet& rs) {
  rs.ports.clear();
  rs.ports.shrink_to_fit();
  rs.port_index[0].clear();
  rs.port_index[1].clear();
  rs.Pott = 0;
}

bool port_rule_valid(const PortRule& r, const char* CONF_FILE, int lineNo) {
  if (r.PG == 3 && r.PH == 0) {
    printf("%s:Your resetValue %d  in line %d should be greater than 1\n", CONF_FILE,
           static_cast<int>(r.PH), lineNo);
    return false;
  }
  if (r.PI > 5) {
    printf("%s: Wrong Option2 value %d in line %d\n", CONF_FILE, static_cast<int>(r.PI),
           lineNo);
    return false;
  }
  // Rounding the opposite port to a step of 0 would divide by zero.
  if (r.PI == 3 && r.PJ == 0) {
    printf("%s:Your resetValue %d  in line %d should be greater than 1\n", CONF_FILE,
           static_cast<int>(r.PJ), lineNo);
    return false;
  }
  return true;
}

int read_allowedPorts(RuleSet& rs, const char* CONF_FILE) {
  // Read into a staging table; the table in force changes only on success.
  std::vector<PortRule> staged;
  const int status = qx_rules::read_rule_lines(
      CONF_FILE, {11, 32, 8, true, false}, [&](qx_rules::RuleLine& l) {
        PortRule r{};
        r.PA = strtoNum(l.field(0));
        r.PB = strtoNum(l.field(1));
        if (!read_after_addresses(l, 2, CONF_FILE, &r)) return 1;
        printf("%08x %08x", r.PA, r.PB);
        echo_after_addresses(r);
        staged.push_back(r);
        return 0;
      });
  if (status == 0) install_port_rules(rs, std::move(staged));
  return status;
}

int read_ports6(RuleSet6& r6, const char* path) {
  std::vector<PortRule> staged;
  std::vector<std::pair<Addr6, Addr6>> ranges;
  const int status = qx_rules::read_rule_lines(
      path, {10, 64, 7, false, false}, [&](qx_rules::RuleLine& l) {
        Addr6 lo;
        unsigned len = 0;
        if (!qx::parse_prefix6(l.field(0), &lo, &len)) {
          printf("In %s line %d, %s is no IPv6 prefix\n", path, l.number(), l.field(0));
          return 1;
        }
        PortRule r{};
        if (!read_after_addresses(l, 1, path, &r)) return 1;
        printf("%s/%u", lo.str().c_str(), len);
        echo_after_addresses(r);
        ranges.emplace_back(lo, lo.last(len));
        staged.push_back(r);
        return 0;
      });
  if (status != 0) return status;
  // Addresses become ranks once every prefix is known.
  RuleSet6 tmp;
  set_bounds(tmp, ranges);
  for (size_t k = 0; k < staged.size(); ++k) {
    staged[k].PA = tmp.rank(ranges[k].first);
    staged[k].PB = tmp.rank(ranges[k].second);
  }
  r6.bounds = std::move(tmp.bounds);
  install_port_rules(r6.ports, std::move(staged));
  r6.ports_given = true;
  return 0;
}

uint32_t portSift(const RuleSet& rs, uint32_t ipNbr, char orig, int prtnbr, int port, int* oppoPort, int* thisDone,
                  int* oppoDone) {
  const uint32_t p = static_cast<uint32_t>(port);
  if (rs.ports.empty()) return p;
  const uint32_t proto = static_cast<uint32_t>(prtnbr);
  for (uint32_t k = first_match(rs, ipNbr, orig, proto, p, 0); k != RuleIndex::kNone;
       k = first_match(rs, ipNbr, orig, proto, p, k + 1)) {
    const PortRule& r = rs.ports[k];
    if (*oppoDone == 0) {
      uint32_t oppo = static_cast<uint32_t>(*oppoPort);
      if (apply_option2(r, r.PE, p, &oppo)) {
        *oppoPort = static_cast<int>(oppo);
        *oppoDone = 1;
      }
    }
    if (r.PG <= 3) {
      *thisDone = r.PG == 0 ? 0 : 1;
      return apply_option(r, p);
    }
    // Any other option only lends its option2; a later rule decides.
    *thisDone = 0;
  }
  return p;
}

int portFilter(const RuleSet& rs, uint32_t srcIP, uint32_t dstIP, uint32_t* sport, uint32_t* dport, uint32_t proto) {
  if (rs.ports.empty()) return 0;
  const uint32_t s = first_match(rs, srcIP, 'S', proto, *sport, 0);
  const uint32_t d = first_match(rs, dstIP, 'D', proto, *dport, 0);
  if (s == RuleIndex::kNone && d == RuleIndex::kNone) return 0;

  // The side whose rule stands first leads; the source wins a tie.
  const bool srcLeads = s <= d;
  const PortRule& lead = rs.ports[srcLeads ? s : d];
  const uint32_t trailIdx = srcLeads ? d : s;
  const PortRule* trail = trailIdx == RuleIndex::kNone ? nullptr : &rs.ports[trailIdx];
  uint32_t* leadPort = srcLeads ? sport : dport;
  uint32_t* trailPort = srcLeads ? dport : sport;

  *leadPort = apply_option(lead, *leadPort);
  int trailDone = 0;
  if (lead.PI == 1) {
    // Takes the lowest port of the trailing side's own rule, if it has one.
    if (trail != nullptr) {
      *trailPort = trail->PE;
      trailDone = 1;
    }
  } else if (apply_option2(lead, 0, *leadPort, trailPort)) {
    trailDone = 1;
  }
  if (trailDone == 0 && trail != nullptr) *trailPort = apply_option(*trail, *trailPort);
  return 1;
}
