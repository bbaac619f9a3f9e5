// The network and port rules and the tables they are held in. Both kinds
// match the same box (an address range, a protocol range, a port range and
// a side) and carry the same two options, one for the side that matched and
// one for the opposite side; they differ in what the options' values mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "rules/rule_index.h"

namespace qx_rules {

// Which side of a flow a rule applies to.
constexpr char kSourceSide = 'S';
constexpr char kDestSide = 'D';
constexpr char kEitherSide = 'A';

struct Rule {
  uint32_t addr_lo = 0;
  uint32_t addr_hi = 0;
  uint32_t proto_lo = 0;
  uint32_t proto_hi = 0;
  uint32_t port_lo = 0;
  uint32_t port_hi = 0;
  char side = 0;         // 'S', 'D' or 'A'; anything else never matches
  uint32_t option = 0;   // what happens to the matching side
  uint32_t value = 0;    // the option's value
  uint32_t option2 = 0;  // what happens to the opposite side
  uint32_t value2 = 0;   // option2's value

  bool on_side(char s) const { return side == s || side == kEitherSide; }
  bool matches(uint32_t addr, char s, uint32_t proto, uint32_t port) const {
    return addr_lo <= addr && addr <= addr_hi && proto_lo <= proto && proto <= proto_hi &&
           port_lo <= port && port <= port_hi && on_side(s);
  }
};

// Options 1: the range's low address, 2: the address in value, 3: the
// address cut to the prefix length in value (0, 8, 16, 24 or 32).
struct NetRule : Rule {
  uint32_t label = 0;  // echoed only
  uint32_t mask = 0;   // prefix mask of value, used by option 3
  uint32_t mask2 = 0;  // prefix mask of value2, used by option2 3
};

// Options 1: the range's low port, 2: the port in value, 3: the port rounded
// down to a multiple of the step in value. Option2 also takes 4 (the
// matching side's port) and 5 (its negation).
struct PortRule : Rule {};

// One kind of rule in file order, with an index per side (a rule for
// either side is in both).
template <class R>
class RuleTable {
 public:
  // Replaces the table whole.
  void install(std::vector<R> rules) {
    for (int s = 0; s < 2; ++s) {
      const char side = s == 0 ? kSourceSide : kDestSide;
      std::vector<RuleBox> boxes(rules.size());
      for (size_t k = 0; k < rules.size(); ++k) {
        const R& r = rules[k];
        if (r.on_side(side))
          boxes[k] =
              RuleBox{{r.addr_lo, r.port_lo, r.proto_lo}, {r.addr_hi, r.port_hi, r.proto_hi}};
        else
          boxes[k] = RuleBox{{1, 1, 1}, {0, 0, 0}};  // never matches this side
      }
      index_[s].build(std::move(boxes));
    }
    rules_ = std::move(rules);
  }

  const std::vector<R>& rules() const { return rules_; }
  bool empty() const { return rules_.empty(); }
  size_t size() const { return rules_.size(); }
  const R& operator[](size_t k) const { return rules_[k]; }

  // Position of the first rule at or after `from` that matches one side, or
  // RuleIndex::kNone.
  uint32_t first_match(uint32_t addr, char side, uint32_t proto, uint32_t port,
                       uint32_t from) const {
    if (side == kSourceSide || side == kDestSide) {
      const uint32_t pt[kDims] = {addr, port, proto};
      return index_[side == kSourceSide ? 0 : 1].first(pt, from);
    }
    // Callers only ask for 'S' or 'D'; anything else takes the plain way.
    for (uint32_t k = from; k < rules_.size(); ++k)
      if (rules_[k].matches(addr, side, proto, port)) return k;
    return RuleIndex::kNone;
  }

  // Memory held by the indexes.
  size_t index_bytes() const { return index_[0].memory_bytes() + index_[1].memory_bytes(); }

 private:
  std::vector<R> rules_;
  RuleIndex index_[2];  // source side, destination side
};

// The v9 way of reducing a flow's two sides by one kind of rule: the side
// whose rule stands first (`at_src`, `at_dst`: positions or `none`) leads,
// the source winning a tie; the lead's option2 may decide the other side,
// else that side's own rule does. `option(rule, value)` applies a rule's
// option to its side; `option2(lead, trail, lead_value, &trail_value)`
// applies the lead's option2 (trail: the other side's rule or null) and
// says whether it decided. Returns whether the source and the destination
// were decided.
template <class R, class T, class Option, class Option2>
std::pair<bool, bool> reduce_sides(const std::vector<R>& rules, size_t at_src, size_t at_dst,
                                   size_t none, T& src, T& dst, Option option, Option2 option2) {
  if (at_src == none && at_dst == none) return {false, false};
  const bool src_leads = at_src <= at_dst;
  const R& lead = rules[src_leads ? at_src : at_dst];
  const size_t trail_at = src_leads ? at_dst : at_src;
  const R* trail = trail_at == none ? nullptr : &rules[trail_at];
  T& lead_value = src_leads ? src : dst;
  T& trail_value = src_leads ? dst : src;
  lead_value = option(lead, lead_value);
  bool trail_done = option2(lead, trail, lead_value, &trail_value);
  if (!trail_done && trail != nullptr) {
    trail_value = option(*trail, trail_value);
    trail_done = true;
  }
  return src_leads ? std::pair{true, trail_done} : std::pair{trail_done, true};
}

}  // namespace qx_rules

struct RuleSet;

namespace qx_rules {

// Read-only views for tests, benchmarks and diagnostics; the tables are
// replaced only by the readers.
const std::vector<NetRule>& network_rules(const RuleSet& rs);
const std::vector<PortRule>& port_rules(const RuleSet& rs);
// Memory held by the matching indexes.
size_t network_index_bytes(const RuleSet& rs);
size_t port_index_bytes(const RuleSet& rs);

}  // namespace qx_rules
