#include "rules/network_rules.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/conf_num.h"
#include "base/config_line.h"
#include "rules/rule_lines.h"

using qx_rules::NetRule;
using qx_rules::RuleIndex;

const uint32_t kPrefixMasks[5] = {0x00000000u, 0xFF000000u, 0xFFFF0000u, 0xFFFFFF00u, 0xFFFFFFFFu};

namespace {

// A prefix length field: it begins with a digit and is one of 0, 8, 16, 24, 32.
bool is_prefix_len(const char* s) {
  if (!isdigit(static_cast<unsigned char>(s[0]))) return false;
  long v = strtol(s, nullptr, 10);
  return v >= 0 && v <= 32 && v % 8 == 0;
}

// This side's address under a rule's option; options other than 1..3 keep it.
uint32_t apply_option(const NetRule& r, uint32_t addr) {
  switch (r.option) {
    case 1: return r.addr_lo;
    case 2: return r.value;
    case 3: return addr & r.mask;
    default: return addr;
  }
}

// The rule as read, with as many fields as its line gave.
void echo(const NetRule& r, int n) {
  printf("%08x %08x %d %d %d %d %d %c %d", r.addr_lo, r.addr_hi, static_cast<int>(r.label),
         static_cast<int>(r.proto_lo), static_cast<int>(r.proto_hi), static_cast<int>(r.port_lo),
         static_cast<int>(r.port_hi), r.side, static_cast<int>(r.option));
  const uint32_t rest[3] = {r.value, r.option2, r.value2};
  for (int k = 0; k < 3 && k < n - 9; ++k) printf(" %d", static_cast<int>(rest[k]));
  printf("\n");
}

// An option's value field: an address for option 2, else a number; false
// after the message when option 3 is not given a prefix length.
bool read_value(char* field, uint32_t option, const char* path, int line, uint32_t* value) {
  if (option == 3 && !is_prefix_len(field)) {
    printf("In %s line %d, you should change your ResetValue=%s to one of 0,8,16,24,32\n", path,
           line, field);
    return false;
  }
  *value = option == 2 ? dotted_to_uint(field) : qx_conf::conf_uint(field);
  return true;
}

}  // namespace

namespace qx_rules {
const std::vector<NetRule>& network_rules(const RuleSet& rs) { return rs.net.rules(); }
size_t network_index_bytes(const RuleSet& rs) { return rs.net.index_bytes(); }
}  // namespace qx_rules

int read_network_rules(RuleSet& rs, const char* path) {
  // Read into a staging table; the table in force changes only on success.
  std::vector<NetRule> staged;
  const int status =
      qx_rules::read_rule_lines(path, {12, 32, 9, true, true}, [&](qx_rules::RuleLine& l) {
        const int n = l.count();
        NetRule r;
        r.addr_lo = dotted_to_uint(l.field(0));
        r.label = qx_conf::conf_uint(l.field(1));
        r.addr_hi = dotted_to_uint(l.field(2));
        r.proto_lo = qx_conf::conf_uint(l.field(3));
        r.proto_hi = qx_conf::conf_uint(l.field(4));
        r.port_lo = qx_conf::conf_uint(l.field(5));
        r.port_hi = qx_conf::conf_uint(l.field(6));
        r.side = static_cast<char>(toupper(static_cast<unsigned char>(l.field(7)[0])));
        r.option = qx_conf::conf_uint(l.field(8));
        if (n >= 10 && !read_value(l.field(9), r.option, path, l.number(), &r.value)) return 1;
        if (n == 12) {
          r.option2 = qx_conf::conf_uint(l.field(10));
          if (!read_value(l.field(11), r.option2, path, l.number(), &r.value2)) return 1;
        }
        // Prefix lengths were checked above wherever they are used.
        r.mask = kPrefixMasks[r.option == 3 ? r.value / 8 : 0];
        r.mask2 = kPrefixMasks[r.option2 == 3 ? r.value2 / 8 : 0];
        echo(r, n);
        staged.push_back(r);
        return 0;
      });
  if (status == 0) rs.net.install(std::move(staged));
  return status;
}

uint32_t sift_address(const qx_rules::RuleTable<NetRule>& net, uint32_t addr, char side, int proto,
                      uint32_t port, uint32_t* opposite, int* done, int* opposite_done) {
  if (net.empty()) return addr;
  const uint32_t pr = static_cast<uint32_t>(proto);
  for (uint32_t k = net.first_match(addr, side, pr, port, 0); k != RuleIndex::kNone;
       k = net.first_match(addr, side, pr, port, k + 1)) {
    const NetRule& r = net[k];
    if (*opposite_done == 0) {
      switch (r.option2) {
        case 1:
          *opposite = r.addr_lo;
          *opposite_done = 1;
          break;
        case 2:
          *opposite = r.value2;
          *opposite_done = 1;
          break;
        case 3:
          *opposite &= r.mask2;
          *opposite_done = 1;
          break;
        default: break;
      }
    }
    if (r.option <= 3) {
      *done = r.option == 0 ? 0 : 1;
      return apply_option(r, addr);
    }
    // Any other option only lends its option2; a later rule decides.
    *done = 0;
  }
  return addr;
}

int reduce_addresses(const qx_rules::RuleTable<NetRule>& net, uint32_t* src, uint32_t* dst,
                     uint32_t sport, uint32_t dport, uint32_t proto) {
  if (net.empty()) return 0;
  const uint32_t s = net.first_match(*src, qx_rules::kSourceSide, proto, sport, 0);
  const uint32_t d = net.first_match(*dst, qx_rules::kDestSide, proto, dport, 0);
  const auto option2 = [](const NetRule& lead, const NetRule* trail, uint32_t, uint32_t* other) {
    switch (lead.option2) {
      case 1:
        if (trail == nullptr) return false;
        *other = trail->addr_lo;
        return true;
      case 2: *other = lead.value2; return true;
      case 3: *other &= lead.mask2; return true;
      default: return false;
    }
  };
  const auto decided = qx_rules::reduce_sides(net.rules(), s, d, RuleIndex::kNone, *src, *dst,
                                              apply_option, option2);
  return decided.first || decided.second ? 1 : 0;
}
