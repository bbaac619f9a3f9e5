#include "rules/network_rules.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/conf_num.h"
#include "base/config_line.h"
#include "rules/rule_index.h"
#include "rules/rule_lines.h"
#include "rules/rule_tables.h"
#include "rules/rules6.h"

using qx::Addr6;
using qx_rules::Net6Rule;
using qx_rules::NetRule;
using qx_rules::RuleBox;
using qx_rules::RuleIndex;

const uint32_t IPPFX[5] = {0x00000000u, 0xFF000000u, 0xFFFF0000u, 0xFFFFFF00u, 0xFFFFFFFFu};

namespace {

// Replaces the table in force whole, with one index per side (rules for
// either side are in both).
void install(RuleSet& rs, std::vector<NetRule> rules) {
  RuleIndex index[2];
  for (int side = 0; side < 2; ++side) {
    const char letter = side == 0 ? 'S' : 'D';
    std::vector<RuleBox> boxes(rules.size());
    for (size_t k = 0; k < rules.size(); ++k) {
      const NetRule& r = rules[k];
      if (r.NT == letter || r.NT == 'A')
        boxes[k] = RuleBox{{r.NA, r.NG, r.NC}, {r.NB, r.NH, r.ND}};
      else
        boxes[k] = RuleBox{{1, 1, 1}, {0, 0, 0}};  // never matches this side
    }
    index[side].build(std::move(boxes));
  }
  rs.net = std::move(rules);
  rs.net_index[0] = std::move(index[0]);
  rs.net_index[1] = std::move(index[1]);
  rs.Tott = static_cast<int>(rs.net.size());
}

// A prefix length field: it begins with a digit and is one of 0, 8, 16, 24, 32.
bool is_prefix_len(const char* s) {
  if (!isdigit(static_cast<unsigned char>(s[0]))) return false;
  long v = strtol(s, nullptr, 10);
  return v >= 0 && v <= 32 && v % 8 == 0;
}

bool matches(const NetRule& r, uint32_t ip, char orig, uint32_t proto, uint32_t port) {
  return r.NA <= ip && ip <= r.NB && r.NC <= proto && proto <= r.ND && r.NG <= port &&
         port <= r.NH && (r.NT == orig || r.NT == 'A');
}

// First rule at or after `from` that matches one side.
uint32_t first_match(const RuleSet& rs, uint32_t ip, char orig, uint32_t proto, uint32_t port, uint32_t from) {
  if (orig == 'S' || orig == 'D') {
    const uint32_t pt[qx_rules::kDims] = {ip, port, proto};
    return rs.net_index[orig == 'S' ? 0 : 1].first(pt, from);
  }
  // Callers only ask for 'S' or 'D'; anything else takes the plain way.
  for (uint32_t k = from; k < rs.net.size(); ++k)
    if (matches(rs.net[k], ip, orig, proto, port)) return k;
  return RuleIndex::kNone;
}

// This side's address under a rule's option; options other than 1..3 keep it.
uint32_t apply_option(const NetRule& r, uint32_t ip) {
  switch (r.NE) {
    case 1: return r.NA;
    case 2: return r.NF;
    case 3: return ip & r.maskF;
    default: return ip;
  }
}

// The rule as read, with as many fields as its line gave.
void echo(const NetRule& r, int n) {
  const int CI = static_cast<int>(r.CI), NC = static_cast<int>(r.NC),
            ND = static_cast<int>(r.ND), NG = static_cast<int>(r.NG),
            NH = static_cast<int>(r.NH), NE = static_cast<int>(r.NE),
            NF = static_cast<int>(r.NF), NI = static_cast<int>(r.NI),
            NJ = static_cast<int>(r.NJ);
  switch (n) {
    case 9:
      printf("%08x %08x %d %d %d %d %d %c %d\n", r.NA, r.NB, CI, NC, ND, NG, NH, r.NT, NE);
      break;
    case 10:
      printf("%08x %08x %d %d %d %d %d %c %d %d\n", r.NA, r.NB, CI, NC, ND, NG, NH, r.NT, NE,
             NF);
      break;
    case 11:
      printf("%08x %08x %d %d %d %d %d %c %d %d %d\n", r.NA, r.NB, CI, NC, ND, NG, NH, r.NT,
             NE, NF, NI);
      break;
    default:
      printf("%08x %08x %d %d %d %d %d %c %d %d %d %d\n", r.NA, r.NB, CI, NC, ND, NG, NH,
             r.NT, NE, NF, NI, NJ);
      break;
  }
}

// A cut length 0..128 given as digits only.
bool parse_cut(const char* s, unsigned* out) {
  if (*s == '\0' || strlen(s) > 3) return false;
  unsigned v = 0;
  for (; *s != '\0'; ++s) {
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
    v = v * 10 + static_cast<unsigned>(*s - '0');
  }
  if (v > 128) return false;
  *out = v;
  return true;
}

// An IPv6 option's value: an address for option 2, a cut length for option 3.
bool parse_value6(uint32_t opt, const char* s, Addr6* addr, unsigned* cut) {
  if (opt == 2) return Addr6::parse(s, addr);
  if (opt == 3) return parse_cut(s, cut);
  return true;
}

}  // namespace

namespace qx_rules {
const std::vector<NetRule>& network_rules(const RuleSet& rs) { return rs.net; }
size_t network_index_bytes(const RuleSet& rs) { return rs.net_index[0].memory_bytes() + rs.net_index[1].memory_bytes(); }
}  // namespace qx_rules

void clearNetworkConf(RuleSet& rs) {
  rs.net.clear();
  rs.net.shrink_to_fit();
  rs.net_index[0].clear();
  rs.net_index[1].clear();
  rs.Tott = 0;
}

int read_allowedNetwork(RuleSet& rs, const char* CONF_FILE) {
  // Read into a staging table; the table in force changes only on success.
  std::vector<NetRule> staged;
  const int status = qx_rules::read_rule_lines(
      CONF_FILE, {12, 32, 9, true, true}, [&](qx_rules::RuleLine& l) {
        const int n = l.count();
        const int lineNo = l.number();
        NetRule r{};
        r.NA = strtoNum(l.field(0));
        r.CI = qx_conf::conf_uint(l.field(1));
        r.NB = strtoNum(l.field(2));
        r.NC = qx_conf::conf_uint(l.field(3));
        r.ND = qx_conf::conf_uint(l.field(4));
        r.NG = qx_conf::conf_uint(l.field(5));
        r.NH = qx_conf::conf_uint(l.field(6));
        r.NT = static_cast<char>(toupper(static_cast<unsigned char>(l.field(7)[0])));
        r.NE = qx_conf::conf_uint(l.field(8));
        if (n >= 10) {
          if (r.NE == 3 && !is_prefix_len(l.field(9))) {
            printf("In %s line %d, you should change your ResetValue=%s to one of 0,8,16,24,32\n",
                   CONF_FILE, lineNo, l.field(9));
            return 1;
          }
          r.NF = r.NE == 2 ? strtoNum(l.field(9)) : qx_conf::conf_uint(l.field(9));
        }
        if (n == 12) {
          r.NI = qx_conf::conf_uint(l.field(10));
          if (r.NI == 3 && !is_prefix_len(l.field(11))) {
            printf("In %s line %d, you should change your ResetValue=%s to one of 0,8,16,24,32\n",
                   CONF_FILE, lineNo, l.field(11));
            return 1;
          }
          r.NJ = r.NI == 2 ? strtoNum(l.field(11)) : qx_conf::conf_uint(l.field(11));
        }
        // Prefix lengths were checked above wherever they are used.
        r.maskF = IPPFX[r.NE == 3 ? r.NF / 8 : 0];
        r.maskJ = IPPFX[r.NI == 3 ? r.NJ / 8 : 0];
        echo(r, n);
        staged.push_back(r);
        return 0;
      });
  if (status == 0) install(rs, std::move(staged));
  return status;
}

int read_network6(RuleSet6& r6, const char* path) {
  std::vector<Net6Rule> staged;
  const int status = qx_rules::read_rule_lines(
      path, {11, 64, 8, false, false}, [&](qx_rules::RuleLine& l) {
        const int n = l.count();
        Net6Rule r;
        if (!qx::parse_prefix6(l.field(0), &r.lo, &r.len)) {
          printf("In %s line %d, %s is no IPv6 prefix\n", path, l.number(), l.field(0));
          return 1;
        }
        r.hi = r.lo.last(r.len);
        r.label = qx_conf::conf_uint(l.field(1));
        r.proto_lo = qx_conf::conf_uint(l.field(2));
        r.proto_hi = qx_conf::conf_uint(l.field(3));
        r.port_lo = qx_conf::conf_uint(l.field(4));
        r.port_hi = qx_conf::conf_uint(l.field(5));
        r.side = static_cast<char>(toupper(static_cast<unsigned char>(l.field(6)[0])));
        r.opt = qx_conf::conf_uint(l.field(7));
        bool ok = (r.opt != 2 && r.opt != 3) || n >= 9;
        if (ok && n >= 9) ok = parse_value6(r.opt, l.field(8), &r.addr, &r.cut);
        if (ok && n >= 10) {
          r.opt2 = qx_conf::conf_uint(l.field(9));
          ok = (r.opt2 != 2 && r.opt2 != 3) || n >= 11;
          if (ok && n >= 11) ok = parse_value6(r.opt2, l.field(10), &r.addr2, &r.cut2);
        }
        if (!ok) {
          printf("In %s line %d, option 2 takes an IPv6 address and option 3 a prefix length "
                 "from 0 to 128\n",
                 path, l.number());
          return 1;
        }
        printf("%s/%u %u %u %u %u %u %c %u %s %u %s\n", r.lo.str().c_str(), r.len, r.label,
               r.proto_lo, r.proto_hi, r.port_lo, r.port_hi, r.side, r.opt,
               r.opt == 2 ? r.addr.str().c_str() : std::to_string(r.cut).c_str(), r.opt2,
               r.opt2 == 2 ? r.addr2.str().c_str() : std::to_string(r.cut2).c_str());
        staged.push_back(r);
        return 0;
      });
  if (status == 0) r6.net = std::move(staged);
  return status;
}

uint32_t ipSift(const RuleSet& rs, uint32_t ipNbr, char orig, int pronbr, uint32_t port, uint32_t* oppoIP,
                int* thisDone, int* oppoDone) {
  if (rs.net.empty()) return ipNbr;
  const uint32_t proto = static_cast<uint32_t>(pronbr);
  for (uint32_t k = first_match(rs, ipNbr, orig, proto, port, 0); k != RuleIndex::kNone;
       k = first_match(rs, ipNbr, orig, proto, port, k + 1)) {
    const NetRule& r = rs.net[k];
    if (*oppoDone == 0) {
      switch (r.NI) {
        case 1: *oppoIP = r.NA; *oppoDone = 1; break;
        case 2: *oppoIP = r.NJ; *oppoDone = 1; break;
        case 3: *oppoIP &= r.maskJ; *oppoDone = 1; break;
        default: break;
      }
    }
    if (r.NE <= 3) {
      *thisDone = r.NE == 0 ? 0 : 1;
      return apply_option(r, ipNbr);
    }
    // Any other option only lends its option2; a later rule decides.
    *thisDone = 0;
  }
  return ipNbr;
}

int ipFilter(const RuleSet& rs, uint32_t* src, uint32_t* dst, uint32_t sport, uint32_t dport, uint32_t proto) {
  if (rs.net.empty()) return 0;
  const uint32_t s = first_match(rs, *src, 'S', proto, sport, 0);
  const uint32_t d = first_match(rs, *dst, 'D', proto, dport, 0);
  if (s == RuleIndex::kNone && d == RuleIndex::kNone) return 0;

  // The side whose rule stands first leads; the source wins a tie.
  const bool srcLeads = s <= d;
  const NetRule& lead = rs.net[srcLeads ? s : d];
  const uint32_t trailIdx = srcLeads ? d : s;
  const NetRule* trail = trailIdx == RuleIndex::kNone ? nullptr : &rs.net[trailIdx];
  uint32_t* leadIP = srcLeads ? src : dst;
  uint32_t* trailIP = srcLeads ? dst : src;

  *leadIP = apply_option(lead, *leadIP);
  int trailDone = 0;
  switch (lead.NI) {
    case 1:
      if (trail != nullptr) {
        *trailIP = trail->NA;
        trailDone = 1;
      }
      break;
    case 2: *trailIP = lead.NJ; trailDone = 1; break;
    case 3: *trailIP &= lead.maskJ; trailDone = 1; break;
    default: break;
  }
  if (trailDone == 0 && trail != nullptr) *trailIP = apply_option(*trail, *trailIP);
  return 1;
}
