// IPv6 prefix and port rules: matching and reduction.
#include "rules/rules6.h"

#include <algorithm>

#include "rules/port_rules.h"

using qx::Addr6;
using qx_rules::Net6Rule;
using qx_rules::PortRule;

namespace {

// An address matches when it lies within lo..hi, both ends included, tested with operator< alone;
// the protocol and port ranges are inclusive too, and a rule marked kEitherSide serves both sides.
bool matches(const Net6Rule& r, const Addr6& a, char side, uint32_t proto, uint32_t port) {
  return !(a < r.lo) && !(r.hi < a) && r.proto_lo <= proto && proto <= r.proto_hi &&
         r.port_lo <= port && port <= r.port_hi &&
         (r.side == side || r.side == qx_rules::kEitherSide);
}

// Index of the first rule matching one side, or net.size().
size_t first_match(const RuleSet6& r6, const Addr6& a, char side, uint32_t proto, uint32_t port) {
  size_t k = 0;
  while (k < r6.net.size() && !matches(r6.net[k], a, side, proto, port)) ++k;
  return k;
}

Addr6 apply_option(const Net6Rule& r, const Addr6& a) {
  switch (r.option) {
    case 1: return r.lo;
    case 2: return r.addr;
    case 3: return a.cut(r.cut);
    default: return a;
  }
}

// Sets the opposite side's address and returns true when option2 decides it: option 1 takes the
// trailing rule's first address, and option 3 cuts the address *other already holds. Any other
// option2, or option 1 without a trailing rule, returns false and leaves *other unchanged.
bool apply_option2(const Net6Rule& lead, const Net6Rule* trail, const Addr6&, Addr6* other) {
  switch (lead.option2) {
    case 1:
      if (trail == nullptr) return false;
      *other = trail->lo;
      return true;
    case 2: *other = lead.addr2; return true;
    case 3: *other = other->cut(lead.cut2); return true;
    default: return false;
  }
}

}  // namespace

// upper_bound finds the first bound above the address, so one less is the stretch holding it: with
// bounds {::, 2001:db8::, 2001:db9::}, the address 2001:db8::5 gives index 2 and rank 1.
uint32_t RuleSet6::rank(const Addr6& a) const {
  if (bounds.empty()) return 0;
  auto it = std::upper_bound(bounds.begin(), bounds.end(), a);
  return static_cast<uint32_t>(it - bounds.begin()) - 1;
}

void ports6_from_ipv4(RuleSet6& r6, const RuleSet& rs) {
  std::vector<PortRule> all;
  for (const PortRule& r : rs.ports.rules())
    if (r.addr_lo == 0 && r.addr_hi == 0xFFFFFFFFu) all.push_back(r);
  for (PortRule& r : all) r.addr_lo = r.addr_hi = 0;  // every address has rank 0
  r6.bounds.assign(1, Addr6{});
  r6.ports.install(std::move(all));
  r6.ports_given = false;
}

void sift6(const RuleSet6& r6, FlowRecord6& rec) {
  // Port ranks are taken from the addresses as received, before the network rules replace or cut
  // them.
  const Addr6 src_decoded = rec.source;
  const Addr6 dst_decoded = rec.dest;
  // Network rules, as the IPv4 ones; an undecided side is cut to /64.
  const size_t s = first_match(r6, rec.source, qx_rules::kSourceSide, rec.proto, rec.sourceport);
  const size_t d = first_match(r6, rec.dest, qx_rules::kDestSide, rec.proto, rec.destport);
  const auto [src_done, dst_done] = qx_rules::reduce_sides(r6.net, s, d, r6.net.size(), rec.source,
                                                           rec.dest, apply_option, apply_option2);
  if (!src_done) rec.source = rec.source.cut(qx_rules::kDefaultCut6);
  if (!dst_done) rec.dest = rec.dest.cut(qx_rules::kDefaultCut6);

  if (!r6.ports.empty())
    reduce_ports(r6.ports, r6.rank(src_decoded), r6.rank(dst_decoded), &rec.sourceport,
                 &rec.destport, rec.proto);
}
