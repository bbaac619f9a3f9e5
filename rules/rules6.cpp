// IPv6 prefix and port rules: see rules6.h.
#include "rules/rules6.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/conf_num.h"
#include "base/config_line.h"
#include "rules/network_rules.h"
#include "rules/port_rules.h"

using qx::Addr6;
using qx_rules::Net6Rule;
using qx_rules::PortRule;

namespace {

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

// An option's value: an address for option 2, a cut length for option 3.
bool parse_value(uint32_t opt, const char* s, Addr6* addr, unsigned* cut) {
  if (opt == 2) return Addr6::parse(s, addr);
  if (opt == 3) return parse_cut(s, cut);
  return true;
}

bool matches(const Net6Rule& r, const Addr6& a, char side, uint32_t proto, uint32_t port) {
  return !(a < r.lo) && !(r.hi < a) && r.proto_lo <= proto && proto <= r.proto_hi &&
         r.port_lo <= port && port <= r.port_hi && (r.side == side || r.side == 'A');
}

// Index of the first rule matching one side, or net.size().
size_t first_match(const RuleSet6& r6, const Addr6& a, char side, uint32_t proto, uint32_t port) {
  size_t k = 0;
  while (k < r6.net.size() && !matches(r6.net[k], a, side, proto, port)) ++k;
  return k;
}

Addr6 apply_option(const Net6Rule& r, const Addr6& a) {
  switch (r.opt) {
    case 1: return r.lo;
    case 2: return r.addr;
    case 3: return a.cut(r.cut);
    default: return a;
  }
}

// Every rule prefix adds where it begins and where the stretch after it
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

struct Lines {
  FILE* fp;
  ~Lines() {
    if (fp != nullptr) fclose(fp);
  }
};

}  // namespace

uint32_t RuleSet6::rank(const Addr6& a) const {
  if (bounds.empty()) return 0;
  auto it = std::upper_bound(bounds.begin(), bounds.end(), a);
  return static_cast<uint32_t>(it - bounds.begin()) - 1;
}

int read_network6(RuleSet6& r6, const char* path) {
  Lines f{fopen(path, "r")};
  if (f.fp == nullptr) {
    printf("The config file %s does NOT exist\n", path);
    return -1;
  }
  std::vector<Net6Rule> staged;
  qx_conf::ConfigLines lines(f.fp, 255);
  char w[11][64];
  int n = 0;
  while (lines.next()) {
    const int lineNo = lines.number();
    if (lines.comment()) continue;
    if (lines.too_long()) {
      qx_conf::print_line_too_long(path, lines);
      continue;
    }
    parseStr_bySep(lines.c_str(), " \t\n", &w[0][0], 11, 64, &n);
    if (n == 0) continue;
    if (n < 8) {
      printf("In %s, the line %d contains insufficient(less than 8) fields\n", path, lineNo);
      continue;
    }
    if (staged.size() == static_cast<size_t>(MAX_RULES)) {
      printf("In %s, only the first %d rules are kept; the rules from line %d on are ignored\n",
             path, MAX_RULES, lineNo);
      break;
    }
    Net6Rule r;
    if (!qx::parse_prefix6(w[0], &r.lo, &r.len)) {
      printf("In %s line %d, %s is no IPv6 prefix\n", path, lineNo, w[0]);
      return 1;
    }
    r.hi = r.lo.last(r.len);
    r.label = qx_conf::conf_uint(w[1]);
    r.proto_lo = qx_conf::conf_uint(w[2]);
    r.proto_hi = qx_conf::conf_uint(w[3]);
    r.port_lo = qx_conf::conf_uint(w[4]);
    r.port_hi = qx_conf::conf_uint(w[5]);
    r.side = static_cast<char>(toupper(static_cast<unsigned char>(w[6][0])));
    r.opt = qx_conf::conf_uint(w[7]);
    bool ok = (r.opt != 2 && r.opt != 3) || n >= 9;
    if (ok && n >= 9) ok = parse_value(r.opt, w[8], &r.addr, &r.cut);
    if (ok && n >= 10) {
      r.opt2 = qx_conf::conf_uint(w[9]);
      ok = (r.opt2 != 2 && r.opt2 != 3) || n >= 11;
      if (ok && n >= 11) ok = parse_value(r.opt2, w[10], &r.addr2, &r.cut2);
    }
    if (!ok) {
      printf("In %s line %d, option 2 takes an IPv6 address and option 3 a prefix length "
             "from 0 to 128\n",
             path, lineNo);
      return 1;
    }
    printf("%s/%u %u %u %u %u %u %c %u %s %u %s\n", r.lo.str().c_str(), r.len, r.label,
           r.proto_lo, r.proto_hi, r.port_lo, r.port_hi, r.side, r.opt,
           r.opt == 2 ? r.addr.str().c_str() : std::to_string(r.cut).c_str(), r.opt2,
           r.opt2 == 2 ? r.addr2.str().c_str() : std::to_string(r.cut2).c_str());
    staged.push_back(r);
  }
  r6.net = std::move(staged);
  return 0;
}

int read_ports6(RuleSet6& r6, const char* path) {
  Lines f{fopen(path, "r")};
  if (f.fp == nullptr) {
    printf("The config file %s does NOT exist\n", path);
    return -1;
  }
  std::vector<PortRule> staged;
  std::vector<std::pair<Addr6, Addr6>> ranges;
  qx_conf::ConfigLines lines(f.fp, 255);
  char w[10][64];
  int n = 0;
  while (lines.next()) {
    const int lineNo = lines.number();
    if (lines.comment()) continue;
    if (lines.too_long()) {
      qx_conf::print_line_too_long(path, lines);
      continue;
    }
    parseStr_bySep(lines.c_str(), " \t\n", &w[0][0], 10, 64, &n);
    if (n == 0) continue;
    if (n < 7) {
      printf("In %s, the line %d contains insufficient(less than 7) fields\n", path, lineNo);
      continue;
    }
    if (staged.size() == static_cast<size_t>(MAX_RULES)) {
      printf("In %s, only the first %d rules are kept; the rules from line %d on are ignored\n",
             path, MAX_RULES, lineNo);
      break;
    }
    Addr6 lo;
    unsigned len = 0;
    if (!qx::parse_prefix6(w[0], &lo, &len)) {
      printf("In %s line %d, %s is no IPv6 prefix\n", path, lineNo, w[0]);
      return 1;
    }
    ranges.emplace_back(lo, lo.last(len));
    PortRule r{};
    r.PC = qx_conf::conf_uint(w[1]);
    r.PD = qx_conf::conf_uint(w[2]);
    r.PE = qx_conf::conf_uint(w[3]);
    r.PF = qx_conf::conf_uint(w[4]);
    r.PT = static_cast<char>(toupper(static_cast<unsigned char>(w[5][0])));
    r.PG = qx_conf::conf_uint(w[6]);
    if (n >= 8) r.PH = qx_conf::conf_uint(w[7]);
    if (n == 10) {
      r.PI = qx_conf::conf_uint(w[8]);
      r.PJ = qx_conf::conf_uint(w[9]);
    }
    if (!port_rule_valid(r, path, lineNo)) return 1;
    printf("%s/%u %d %d %d %d %c %d %d %d %d\n", lo.str().c_str(), len,
           static_cast<int>(r.PC), static_cast<int>(r.PD), static_cast<int>(r.PE),
           static_cast<int>(r.PF), r.PT, static_cast<int>(r.PG), static_cast<int>(r.PH),
           static_cast<int>(r.PI), static_cast<int>(r.PJ));
    staged.push_back(r);
  }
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

void clear_network6(RuleSet6& r6) { r6.net.clear(); }

void ports6_from_ipv4(RuleSet6& r6, const RuleSet& rs) {
  std::vector<PortRule> all;
  for (const PortRule& r : rs.ports)
    if (r.PA == 0 && r.PB == 0xFFFFFFFFu) all.push_back(r);
  for (PortRule& r : all) r.PA = r.PB = 0;  // every address has rank 0
  r6.bounds.assign(1, Addr6{});
  install_port_rules(r6.ports, std::move(all));
  r6.ports_given = false;
}

void sift6(const RuleSet6& r6, transfer6_S& rec) {
  const Addr6 srcDecoded = rec.source;
  const Addr6 dstDecoded = rec.dest;
  // Network rules, as the IPv4 ones: the side whose rule stands first
  // leads (the source on a tie), its option2 may decide the other side,
  // else that side's own rule does; an undecided side is cut to /64.
  const size_t none = r6.net.size();
  const size_t s = first_match(r6, rec.source, 'S', rec.proto, rec.sourceport);
  const size_t d = first_match(r6, rec.dest, 'D', rec.proto, rec.destport);
  bool srcDone = false, dstDone = false;
  if (s != none || d != none) {
    const bool srcLeads = s <= d;
    const Net6Rule& lead = r6.net[srcLeads ? s : d];
    const size_t trailIdx = srcLeads ? d : s;
    const Net6Rule* trail = trailIdx == none ? nullptr : &r6.net[trailIdx];
    Addr6& leadIP = srcLeads ? rec.source : rec.dest;
    Addr6& trailIP = srcLeads ? rec.dest : rec.source;
    bool& leadDone = srcLeads ? srcDone : dstDone;
    bool& trailDone = srcLeads ? dstDone : srcDone;
    leadIP = apply_option(lead, leadIP);
    leadDone = true;
    switch (lead.opt2) {
      case 1:
        if (trail != nullptr) {
          trailIP = trail->lo;
          trailDone = true;
        }
        break;
      case 2: trailIP = lead.addr2; trailDone = true; break;
      case 3: trailIP = trailIP.cut(lead.cut2); trailDone = true; break;
      default: break;
    }
    if (!trailDone && trail != nullptr) {
      trailIP = apply_option(*trail, trailIP);
      trailDone = true;
    }
  }
  if (!srcDone) rec.source = rec.source.cut(qx_rules::kDefaultCut6);
  if (!dstDone) rec.dest = rec.dest.cut(qx_rules::kDefaultCut6);

  if (!r6.ports.ports.empty())
    portFilter(r6.ports, r6.rank(srcDecoded), r6.rank(dstDecoded), &rec.sourceport, &rec.destport,
               rec.proto);
}

int load_rules6(RuleSet& rs, const char* network6, const char* port6) {
  auto r6 = std::make_shared<RuleSet6>();
  if (network6 != nullptr && network6[0] != '\0') {
    printf("network6 conf=%s\n", network6);
    if (int st = read_network6(*r6, network6); st != 0) return st;
  }
  if (port6 != nullptr && port6[0] != '\0') {
    printf("port6 conf=%s\n", port6);
    if (int st = read_ports6(*r6, port6); st != 0) return st;
  } else {
    ports6_from_ipv4(*r6, rs);
  }
  rs.v6 = std::move(r6);
  return 0;
}
