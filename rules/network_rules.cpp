#include "rules/network_rules.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/conf_num.h"
#include "base/config_line.h"
#include "rules/rule_index.h"
#include "rules/rule_tables.h"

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
  FILE* fp = fopen(CONF_FILE, "r");
  if (fp == nullptr) {
    printf("The config file %s does NOT exist\n", CONF_FILE);
    return -1;
  }
  // Read into a staging table; the table in force changes only on success.
  std::vector<NetRule> staged;
  qx_conf::ConfigLines lines(fp, 255);
  char f[12][32];
  int n = 0;
  int lineNo = 0;
  while (lines.next()) {
    lineNo = lines.number();
    if (lines.comment()) continue;
    if (lines.too_long()) {
      qx_conf::print_line_too_long(CONF_FILE, lines);
      continue;
    }
    parseStr_bySep(lines.c_str(), " \t\n", &f[0][0], 12, 32, &n);
    if (n < 9) {
      printf("In %s, the line %s contains insufficient(less than 9) fields\n", CONF_FILE,
             lines.shown().c_str());
      continue;
    }
    if (staged.size() == static_cast<size_t>(MAX_RULES)) {
      printf("In %s, only the first %d rules are kept; the rules from line %d on are ignored\n",
             CONF_FILE, MAX_RULES, lineNo);
      break;
    }
    NetRule r{};
    r.NA = strtoNum(f[0]);
    r.CI = qx_conf::conf_uint(f[1]);
    r.NB = strtoNum(f[2]);
    r.NC = qx_conf::conf_uint(f[3]);
    r.ND = qx_conf::conf_uint(f[4]);
    r.NG = qx_conf::conf_uint(f[5]);
    r.NH = qx_conf::conf_uint(f[6]);
    r.NT = static_cast<char>(toupper(static_cast<unsigned char>(f[7][0])));
    r.NE = qx_conf::conf_uint(f[8]);
    if (n >= 10) {
      if (r.NE == 3 && !is_prefix_len(f[9])) {
        printf("In %s line %d, you should change your ResetValue=%s to one of 0,8,16,24,32\n",
               CONF_FILE, lineNo, f[9]);
        fclose(fp);
        return 1;
      }
      r.NF = r.NE == 2 ? strtoNum(f[9]) : qx_conf::conf_uint(f[9]);
    }
    if (n == 12) {
      r.NI = qx_conf::conf_uint(f[10]);
      if (r.NI == 3 && !is_prefix_len(f[11])) {
        printf("In %s line %d, you should change your ResetValue=%s to one of 0,8,16,24,32\n",
               CONF_FILE, lineNo, f[11]);
        fclose(fp);
        return 1;
      }
      r.NJ = r.NI == 2 ? strtoNum(f[11]) : qx_conf::conf_uint(f[11]);
    }
    // Prefix lengths were checked above wherever they are used.
    r.maskF = IPPFX[r.NE == 3 ? r.NF / 8 : 0];
    r.maskJ = IPPFX[r.NI == 3 ? r.NJ / 8 : 0];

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
    staged.push_back(r);
  }
  fclose(fp);
  install(rs, std::move(staged));
  return 0;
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
