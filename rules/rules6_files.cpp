/*
 * Reads the IPv6 network and port rule files into a RuleSet6, echoing each accepted rule and
 * staging them all, so the rules in force change only once the whole file has been read. The port
 * reader keeps each prefix's first and last address, builds the rank bounds from all of them once
 * the file is done, and then turns each rule's addresses into a rank range for the IPv4 port rule
 * matching. load_rules6 fills a fresh set from the network file, then from the port file or the
 * IPv4 port rules, before installing it.
 */
#include "rules/rules6_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/conf_num.h"
#include "rules/port_rules.h"
#include "rules/rule_lines.h"

using qx::Addr6;
using qx_rules::Net6Rule;
using qx_rules::PortRule;

namespace {

// A cut length 0..128 given as digits only.
bool parse_cut(const char* s, unsigned* out) {
  // More than three characters are refused before the loop, so v stays at most 999; an empty
  // string is refused too.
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
bool parse_value(uint32_t option, const char* s, Addr6* addr, unsigned* cut) {
  if (option == 2) return Addr6::parse(s, addr);
  if (option == 3) return parse_cut(s, cut);
  return true;
}

// Every rule prefix adds where it begins and where the stretch after it
// begins; rank 0 always begins at ::.
std::vector<Addr6> rank_bounds(const std::vector<std::pair<Addr6, Addr6>>& ranges) {
  std::vector<Addr6> b{Addr6{}};
  for (const auto& [lo, hi] : ranges) {
    b.push_back(lo);
    Addr6 after;
    // When hi.next gives no following address, no bound is added and the prefix's stretch runs to
    // the end of the address line.
    if (hi.next(&after)) b.push_back(after);
  }
  std::sort(b.begin(), b.end());
  // Sorted and without duplicates, as rank's upper_bound needs; prefixes that share a start or
  // touch end to start would otherwise add the same bound twice.
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return b;
}

}  // namespace

int read_network6_rules(RuleSet6& r6, const char* path) {
  std::vector<Net6Rule> staged;
  const int status =
      qx_rules::read_rule_lines(path, {11, 64, 8, false, false}, [&](qx_rules::RuleLine& l) {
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
        r.option = qx_conf::conf_uint(l.field(7));
        // Options 2 and 3 need their value in field 8, and an option2 of 2 or 3 needs its value in
        // field 10; a missing value, or one that fails to parse, rejects the line.
        bool ok = (r.option != 2 && r.option != 3) || n >= 9;
        if (ok && n >= 9) ok = parse_value(r.option, l.field(8), &r.addr, &r.cut);
        if (ok && n >= 10) {
          r.option2 = qx_conf::conf_uint(l.field(9));
          ok = (r.option2 != 2 && r.option2 != 3) || n >= 11;
          if (ok && n >= 11) ok = parse_value(r.option2, l.field(10), &r.addr2, &r.cut2);
        }
        if (!ok) {
          printf(
              "In %s line %d, option 2 takes an IPv6 address and option 3 a prefix length "
              "from 0 to 128\n",
              path, l.number());
          return 1;
        }
        // The echo shows the address for option 2 and the cut length otherwise, which is 0 when no
        // value was given.
        printf("%s/%u %u %u %u %u %u %c %u %s %u %s\n", r.lo.str().c_str(), r.len, r.label,
               r.proto_lo, r.proto_hi, r.port_lo, r.port_hi, r.side, r.option,
               r.option == 2 ? r.addr.str().c_str() : std::to_string(r.cut).c_str(), r.option2,
               r.option2 == 2 ? r.addr2.str().c_str() : std::to_string(r.cut2).c_str());
        staged.push_back(r);
        return 0;
      });
  if (status == 0) r6.net = std::move(staged);
  return status;
}

int read_port6_rules(RuleSet6& r6, const char* path) {
  std::vector<PortRule> staged;
  std::vector<std::pair<Addr6, Addr6>> ranges;
  const int status =
      qx_rules::read_rule_lines(path, {10, 64, 7, false, false}, [&](qx_rules::RuleLine& l) {
        Addr6 lo;
        unsigned len = 0;
        if (!qx::parse_prefix6(l.field(0), &lo, &len)) {
          printf("In %s line %d, %s is no IPv6 prefix\n", path, l.number(), l.field(0));
          return 1;
        }
        PortRule r;
        if (!qx_rules::read_port_rule_options(l, 1, path, &r)) return 1;
        printf("%s/%u", lo.str().c_str(), len);
        qx_rules::echo_port_rule_options(r);
        // ranges[k] belongs to staged[k]; turning addresses into ranks waits until every prefix
        // has added its bounds.
        ranges.emplace_back(lo, lo.last(len));
        staged.push_back(r);
        return 0;
      });
  if (status != 0) return status;
  // Addresses become ranks once every prefix is known.
  RuleSet6 ranked;
  ranked.bounds = rank_bounds(ranges);
  for (size_t k = 0; k < staged.size(); ++k) {
    // Every prefix's first address and the address after its last are bounds, so
    // rank(lo)..rank(hi) are exactly the stretches inside the prefix, several when other prefixes
    // lie within it.
    staged[k].addr_lo = ranked.rank(ranges[k].first);
    staged[k].addr_hi = ranked.rank(ranges[k].second);
  }
  r6.bounds = std::move(ranked.bounds);
  r6.ports.install(std::move(staged));
  r6.ports_given = true;
  return 0;
}

int load_rules6(RuleSet& rs, const char* network6, const char* port6) {
  auto r6 = std::make_shared<RuleSet6>();
  if (network6 != nullptr && network6[0] != '\0') {
    printf("network6 conf=%s\n", network6);
    if (int st = read_network6_rules(*r6, network6); st != 0) return st;
  }
  if (port6 != nullptr && port6[0] != '\0') {
    printf("port6 conf=%s\n", port6);
    if (int st = read_port6_rules(*r6, port6); st != 0) return st;
  } else {
    ports6_from_ipv4(*r6, rs);
  }
  rs.v6 = std::move(r6);
  return 0;
}
