// IPv6 prefix and port rules: matching and reduction (the files are read
// beside the IPv4 ones, in network_rules.cpp and port_rules.cpp).
#include "rules/rules6.h"

#include <algorithm>
#include <cstdio>

#include "rules/network_rules.h"
#include "rules/port_rules.h"

using qx::Addr6;
using qx_rules::Net6Rule;
using qx_rules::PortRule;

namespace {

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

}  // namespace

uint32_t RuleSet6::rank(const Addr6& a) const {
  if (bounds.empty()) return 0;
  auto it = std::upper_bound(bounds.begin(), bounds.end(), a);
  return static_cast<uint32_t>(it - bounds.begin()) - 1;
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
