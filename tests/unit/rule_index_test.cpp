// The indexed rule matching against a plain scan of the rules in file order,
// over many random rule files and flows, for both collectors' functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "rules/network_rules.h"
#include "rules/port_rules.h"
#include "tests/unit/rules_test_util.h"

#include "rules/rule_set.h"
#include "tests/support/rule_set.h"

// The rule set in force for the code under test.

namespace {

using rules_test::captured;
using rules_test::TempFiles;

// Netmasks by prefix length in steps of 8 bits, indexed by length / 8: a value of 16 selects
// kMask[2], 0xFFFF0000, which keeps the first two octets.
const uint32_t kMask[5] = {0, 0xFF000000u, 0xFFFF0000u, 0xFFFFFF00u, 0xFFFFFFFFu};

// One rule of either kind: lo/hi address, protocol, port, side, option,
// value, option2, value2.
struct Rule {
  uint32_t alo, ahi, plo, phi, qlo, qhi;  // address, protocol, port
  char side;
  uint32_t opt, val, opt2, val2;
  // All bounds are inclusive, so a rule whose low end exceeds its high end matches nothing. Side
  // 'A' matches either origin; any other letter must equal orig exactly.
  bool matches(uint32_t a, uint32_t proto, uint32_t port, char orig) const {
    return alo <= a && a <= ahi && plo <= proto && proto <= phi && qlo <= port && port <= qhi &&
           (side == orig || side == 'A');
  }
};

std::string dotted(uint32_t a) {
  char b[20];
  // Shift binds tighter than &, so each term is (a >> n) & 255; 0x0A000001 prints as 10.0.0.1.
  snprintf(b, sizeof(b), "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
  return b;
}

// ---- plain scans, straight from the rule semantics ----

uint32_t net_option(const Rule& r, uint32_t a) {
  // Option 1 takes the rule's low address, 2 a fixed address and 3 masks to val bits. Any other
  // option keeps the address, including 0 and the 4 and 0xFFFFFFFF that let a scan go on.
  switch (r.opt) {
    case 1: return r.alo;
    case 2: return r.val;
    case 3: return a & kMask[r.val / 8];
    default: return a;
  }
}

// Reference for sift_address. Rules are tried in file order. While *opposite_done is 0, a matching
// rule with opt2 1 to 3 rewrites the opposite address and sets the flag; opt2 9 does nothing. The
// first matching rule with an option of 0 to 3 ends the scan, setting *this_done to 0 for option 0
// and to 1 otherwise. A matching rule with a larger option clears *this_done, and the scan goes
// on. With no match at all, ip comes back and *this_done keeps its incoming value.
uint32_t scan_sift_address(const std::vector<Rule>& rules, uint32_t ip, char orig, int proto,
                     uint32_t port, uint32_t* oppo, int* this_done, int* opposite_done) {
  for (const Rule& r : rules) {
    if (!r.matches(ip, static_cast<uint32_t>(proto), port, orig)) continue;
    if (*opposite_done == 0) {
      if (r.opt2 == 1) *oppo = r.alo;
      if (r.opt2 == 2) *oppo = r.val2;
      // Masking acts on the opposite address as it stands, while opt2 1 and 2 replace it.
      if (r.opt2 == 3) *oppo &= kMask[r.val2 / 8];
      if (r.opt2 >= 1 && r.opt2 <= 3) *opposite_done = 1;
    }
    if (r.opt <= 3) {
      *this_done = r.opt == 0 ? 0 : 1;
      return net_option(r, ip);
    }
    *this_done = 0;
  }
  return ip;
}

// Returns a pointer into the vector, so two results compare by file position.
const Rule* scan_first(const std::vector<Rule>& rules, uint32_t a, uint32_t proto, uint32_t port,
                       char orig) {
  for (const Rule& r : rules)
    if (r.matches(a, proto, port, orig)) return &r;
  return nullptr;
}

// Reference for reduce_addresses. It finds the first rule matching the source with side 'S' and
// the first matching the destination with side 'D', whatever their options. The one earlier in the
// file leads; a single rule matching both sides leads for the source. The lead's option rewrites
// its own address. Its opt2 may set the other address, and only when it does not does the trailing
// rule's option apply. Returns 1 when either side matched.
int scan_reduce_addresses(const std::vector<Rule>& rules, uint32_t* src, uint32_t* dst, uint32_t sport,
                  uint32_t dport, uint32_t proto) {
  const Rule* s = scan_first(rules, *src, proto, sport, 'S');
  const Rule* d = scan_first(rules, *dst, proto, dport, 'D');
  if (!s && !d) return 0;
  // Example: if the source first matches rule 3 and the destination rule 1, the destination leads.
  const bool src_leads = s && (!d || s <= d);
  const Rule* lead = src_leads ? s : d;
  const Rule* trail = src_leads ? d : s;
  uint32_t* la = src_leads ? src : dst;
  uint32_t* ta = src_leads ? dst : src;
  *la = net_option(*lead, *la);
  bool done = false;
  // opt2 1 copies the trailing rule's low address, so with no trailing match nothing is written
  // and done stays false.
  if (lead->opt2 == 1 && trail) *ta = trail->alo, done = true;
  if (lead->opt2 == 2) *ta = lead->val2, done = true;
  if (lead->opt2 == 3) *ta &= kMask[lead->val2 / 8], done = true;
  if (!done && trail) *ta = net_option(*trail, *ta);
  return 1;
}

uint32_t port_option(const Rule& r, uint32_t p) {
  switch (r.opt) {
    case 1: return r.qlo;
    case 2: return r.val;
    // Integer division rounds down to a multiple of val: port 1234 with val 100 gives 1200.
    // Generated port rules keep val at 1 or more for option 3.
    case 3: return p / r.val * r.val;
    default: return p;
  }
}

// Reference for sift_port. It walks the rules as scan_sift_address does, but rules match on the
// given address ip together with the port, and opt2 has five kinds.
uint32_t scan_sift_port(const std::vector<Rule>& rules, uint32_t ip, char orig, int proto,
                       int port, int* oppo, int* this_done, int* opposite_done) {
  const uint32_t p = static_cast<uint32_t>(port);
  for (const Rule& r : rules) {
    if (!r.matches(ip, static_cast<uint32_t>(proto), p, orig)) continue;
    if (*opposite_done == 0 && r.opt2 >= 1 && r.opt2 <= 5) {
      uint32_t o = static_cast<uint32_t>(*oppo);
      if (r.opt2 == 1) o = r.qlo;
      if (r.opt2 == 2) o = r.val2;
      if (r.opt2 == 3) o = o / r.val2 * r.val2;
      // opt2 4 and 5 use the port as passed in, not the value this rule's own option returns.
      if (r.opt2 == 4) o = p;
      // Unsigned subtraction wraps: a port of 80 gives 4294967216 before the conversion to int.
      if (r.opt2 == 5) o = 0u - p;
      *oppo = static_cast<int>(o);
      *opposite_done = 1;
    }
    if (r.opt <= 3) {
      *this_done = r.opt == 0 ? 0 : 1;
      return port_option(r, p);
    }
    *this_done = 0;
  }
  return p;
}

// Reference for reduce_ports. The lead and trail are chosen as in scan_reduce_addresses, but each
// side is matched on its own address and its own port.
int scan_reduce_ports(const std::vector<Rule>& rules, uint32_t sip, uint32_t dip, uint32_t* sport,
                    uint32_t* dport, uint32_t proto) {
  const Rule* s = scan_first(rules, sip, proto, *sport, 'S');
  const Rule* d = scan_first(rules, dip, proto, *dport, 'D');
  if (!s && !d) return 0;
  const bool src_leads = s && (!d || s <= d);
  const Rule* lead = src_leads ? s : d;
  const Rule* trail = src_leads ? d : s;
  uint32_t* lp = src_leads ? sport : dport;
  uint32_t* tp = src_leads ? dport : sport;
  *lp = port_option(*lead, *lp);
  bool done = true;
  switch (lead->opt2) {
    case 1:
      if (trail) *tp = trail->qlo;
      done = trail != nullptr;
      break;
    case 2: *tp = lead->val2; break;
    case 3: *tp = *tp / lead->val2 * lead->val2; break;
    // Unlike scan_sift_port, opt2 4 and 5 take the lead port after its own option. With option 3,
    // val 100 and port 1234, the other port becomes 1200, or 0u - 1200 for opt2 5.
    case 4: *tp = *lp; break;
    case 5: *tp = 0u - *lp; break;
    default: done = false;
  }
  if (!done && trail) *tp = port_option(*trail, *tp);
  return 1;
}

// ---- random rule files and flows ----

class Gen {
 public:
  // A fixed seed makes every rule file and flow reproducible.
  explicit Gen(uint32_t seed) : rng_(seed) {}
  uint32_t u32() { return static_cast<uint32_t>(rng_()); }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }

  // Address ranges: nested prefixes of a few networks, arbitrary (often
  // wide, overlapping) ranges, and the whole space.
  void range(uint32_t* lo, uint32_t* hi, int wide) {
    // k runs from 0 to 999. Below 5 it gives the whole space, below 10 * (100 - wide) a prefix,
    // and otherwise an arbitrary range. For wide 20 that is 0.5%, 79.5% and 20%; for wide 100 the
    // prefix branch never runs.
    const uint32_t k = below(1000);
    if (k < 5) {
      *lo = 0;
      *hi = UINT32_MAX;
    } else if (k < static_cast<uint32_t>(10 * (100 - wide))) {
      // Lengths run from 8 to 32. Length 32 is handled apart because shifting a 32-bit value by 32
      // is undefined. For length 24 the mask is 0xFFFFFF00 and hi is lo | 0xFF.
      const int len = 8 + static_cast<int>(below(25));
      const uint32_t base = nets_[below(4)] | (u32() & 0x00FFFFFFu);
      const uint32_t mask = len == 32 ? UINT32_MAX : ~(UINT32_MAX >> len);
      *lo = base & mask;
      *hi = *lo | ~mask;
    } else {
      uint32_t a = u32(), b = u32();
      *lo = std::min(a, b);
      *hi = std::max(a, b);
    }
  }
  void small_range(uint32_t* lo, uint32_t* hi, uint32_t top, int full_percent) {
    if (chance(full_percent)) {
      *lo = 0;
      *hi = top;
      return;
    }
    // Half the time this is a single value; otherwise it spans two independent points in 0 to top.
    uint32_t a = below(top + 1), b = chance(50) ? a : below(top + 1);
    *lo = std::min(a, b);
    *hi = std::max(a, b);
    if (chance(5)) *hi = chance(50) ? UINT32_MAX : top + 1 + below(1000);  // beyond usual values
    if (chance(3)) std::swap(*lo, *hi);  // empty range: never matches
  }
  char side() {
    const uint32_t k = below(100);
    // 35% 'S', 35% 'D', 27% 'A' and 3% 'x', a letter no call in this test passes as orig.
    return k < 35 ? 'S' : k < 70 ? 'D' : k < 97 ? 'A' : 'x';
  }
  uint32_t option(int pass_percent) {
    // pass_percent of the options are 4 or 0xFFFFFFFF, which let the search go on; the rest are 0
    // to 3.
    return chance(pass_percent) ? (chance(50) ? 4 : 0xFFFFFFFFu) : below(4);
  }

  std::vector<Rule> net_rules(int n, int wide, int pass_percent) {
    std::vector<Rule> rules(n);
    for (Rule& r : rules) {
      range(&r.alo, &r.ahi, wide);
      small_range(&r.plo, &r.phi, 255, 50);
      small_range(&r.qlo, &r.qhi, 65535, 50);
      r.side = side();
      r.opt = option(pass_percent);
      // Option 3 gets a length of 0, 8, 16, 24 or 32, so val / 8 stays within kMask; option 2 gets
      // a whole address.
      r.val = r.opt == 3 ? 8 * below(5) : r.opt == 2 ? u32() : below(100);
      // 30% of rules get opt2 1 to 3; of the rest, 10% get 9, which the scans treat as no opposite
      // action.
      r.opt2 = chance(30) ? 1 + below(3) : chance(10) ? 9 : 0;
      r.val2 = r.opt2 == 3 ? 8 * below(5) : u32();
    }
    return rules;
  }
  std::vector<Rule> port_rules(int n, int wide, int pass_percent) {
    std::vector<Rule> rules(n);
    for (Rule& r : rules) {
      // 30% of port rules cover every address.
      if (chance(30)) {
        r.alo = 0;
        r.ahi = UINT32_MAX;
      } else {
        range(&r.alo, &r.ahi, wide);
      }
      small_range(&r.plo, &r.phi, 255, 60);
      small_range(&r.qlo, &r.qhi, 65535, 20);
      r.side = side();
      r.opt = option(pass_percent);
      // Option 3 divides by val, so its values start at 1; other values may exceed 65535.
      r.val = r.opt == 3 ? 1 + below(2000) : below(70000);
      r.opt2 = chance(40) ? 1 + below(5) : 0;
      r.val2 = r.opt2 == 3 ? 1 + below(2000) : below(70000);
    }
    return rules;
  }

  // Values worth probing: rule bounds and their neighbours, and anything.
  uint32_t addr(const std::vector<Rule>& rules) {
    // With no rules, or one time in five, this returns any address or random low 24 bits under one
    // of the four networks. Otherwise it picks a rule's bounds, one past each (wrapping at 0 and
    // UINT32_MAX), or a point inside. The span is computed in 64 bits because 0 to UINT32_MAX
    // holds 2^32 values.
    if (rules.empty() || chance(20)) return chance(50) ? u32() : nets_[below(4)] | below(1 << 24);
    const Rule& r = rules[below(static_cast<uint32_t>(rules.size()))];
    const uint64_t span = uint64_t{r.ahi} - r.alo + 1;
    const uint32_t inside = r.alo + static_cast<uint32_t>(rng_() % span);
    const uint32_t c[] = {r.alo, r.ahi, r.alo - 1, r.ahi + 1, inside};
    return c[below(5)];
  }
  // Mostly 16-bit; a v9 exporter may send wider port fields.
  uint32_t port(const std::vector<Rule>& rules) {
    // 3% of ports are wider than 16 bits, up to UINT32_MAX.
    if (chance(3)) return chance(50) ? 65536 + below(2000) : UINT32_MAX - below(3);
    if (rules.empty() || chance(20)) return below(65536);
    const Rule& r = rules[below(static_cast<uint32_t>(rules.size()))];
    // qlo - 1 wraps to UINT32_MAX when qlo is 0.
    const uint32_t c[] = {r.qlo, r.qhi, r.qlo - 1, r.qhi + 1};
    return c[below(4)];
  }
  uint32_t proto() {
    const uint32_t c[] = {0, 1, 6, 6, 17, 17, 47, 255, below(256), 256 + below(3), UINT32_MAX};
    // Indexes 0 to 8 are drawn 97% of the time, with 6 and 17 doubled; otherwise the result is 256
    // to 258 or UINT32_MAX, beyond a protocol byte. Both random entries consume numbers on every
    // call.
    return chance(97) ? c[below(9)] : c[9 + below(2)];
  }

 private:
  std::mt19937 rng_;
  const uint32_t nets_[4] = {0x0A000000u, 0xC0A80000u, 0xAC100000u, 0x08000000u};
};

// One line per rule: low address, a fixed 0, high address, protocol and port bounds, side, option,
// value, opt2 and value2. A value is written dotted only when its own option is 2.
std::string net_text(const std::vector<Rule>& rules) {
  std::string s;
  for (const Rule& r : rules) {
    s += dotted(r.alo) + " 0 " + dotted(r.ahi) + " " + std::to_string(r.plo) + " " +
         std::to_string(r.phi) + " " + std::to_string(r.qlo) + " " + std::to_string(r.qhi) +
         " " + r.side + " " + std::to_string(r.opt) + " " +
         (r.opt == 2 ? dotted(r.val) : std::to_string(r.val)) + " " + std::to_string(r.opt2) +
         " " + (r.opt2 == 2 ? dotted(r.val2) : std::to_string(r.val2)) + "\n";
  }
  return s;
}

// Fields come in the same order as in net_text, but without the 0 field and with every value in
// decimal.
std::string port_text(const std::vector<Rule>& rules) {
  std::string s;
  for (const Rule& r : rules) {
    s += dotted(r.alo) + " " + dotted(r.ahi) + " " + std::to_string(r.plo) + " " +
         std::to_string(r.phi) + " " + std::to_string(r.qlo) + " " + std::to_string(r.qhi) +
         " " + r.side + " " + std::to_string(r.opt) + " " + std::to_string(r.val) + " " +
         std::to_string(r.opt2) + " " + std::to_string(r.val2) + "\n";
  }
  return s;
}

struct Shape {
  int rules;
  int wide;         // percent of arbitrary address ranges
  int pass_percent;  // percent of rules whose option lets the search go on
  int flows;
};
// Lets gtest print a shape legibly in failure messages.
void PrintTo(const Shape& s, std::ostream* os) {
  *os << s.rules << " rules, " << s.wide << "% wide, " << s.pass_percent << "% pass, " << s.flows
      << " flows";
}

class IndexedMatching : public testing::TestWithParam<Shape> {
 protected:
  // Empties the shared rule set so the next parameter starts with no rules.
  void TearDown() override {
    g_rs.net = {};
    g_rs.ports = {};
  }
  TempFiles files_;
};

TEST_P(IndexedMatching, AgreesWithAPlainScan) {
  const Shape shape = GetParam();
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The rule count enters the seed, so shapes with different counts draw different files.
    Gen g(seed * 7919 + static_cast<uint32_t>(shape.rules));
    const std::vector<Rule> net = g.net_rules(shape.rules, shape.wide, shape.pass_percent);
    const std::vector<Rule> ports = g.port_rules(shape.rules, shape.wide, shape.pass_percent);
    const std::string net_path = files_.write("net.conf", net_text(net));
    const std::string port_path = files_.write("ports.conf", port_text(ports));
    int st1 = -1, st2 = -1;
    // Whatever the readers print is discarded.
    captured([&] {
      st1 = read_network_rules(g_rs, net_path.c_str());
      st2 = read_port_rules(g_rs, port_path.c_str());
    });
    ASSERT_EQ(st1, 0);
    ASSERT_EQ(st2, 0);
    // Every generated line must be kept, including empty ranges and values beyond the usual
    // limits.
    ASSERT_EQ(static_cast<int>(g_rs.net.size()), shape.rules);
    ASSERT_EQ(static_cast<int>(g_rs.ports.size()), shape.rules);

    int net_hits = 0, port_hits = 0;
    for (int f = 0; f < shape.flows; ++f) {
      // Each value is probed from the bounds of one rule set or the other, half the time each.
      const uint32_t sip = g.chance(50) ? g.addr(net) : g.addr(ports);
      const uint32_t dip = g.chance(50) ? g.addr(net) : g.addr(ports);
      const uint32_t sport = g.chance(50) ? g.port(net) : g.port(ports);
      const uint32_t dport = g.chance(50) ? g.port(net) : g.port(ports);
      const uint32_t proto = g.proto();
      const int iproto = static_cast<int>(proto);
      SCOPED_TRACE(dotted(sip) + ":" + std::to_string(sport) + " > " + dotted(dip) + ":" +
                   std::to_string(dport) + " proto " + std::to_string(proto));

      // The classic decoder's sequence, done flags and opposite-side writes.
      {
        // Index 0 holds the indexed lookups and index 1 the plain scans, both starting from the
        // same flow.
        uint32_t s[2] = {sip, sip}, d[2] = {dip, dip}, sp[2] = {sport, sport},
                 dp[2] = {dport, dport};
        // Per side: source done, destination done, source-port done, destination-port done.
        int flags[2][4] = {};
        // indexed
        {
          int& src_done = flags[0][0];
          int& dst_done = flags[0][1];
          int& sport_done = flags[0][2];
          int& dport_done = flags[0][3];
          // The source address goes first; it may rewrite the destination address and mark it
          // done.
          s[0] = sift_address(g_rs.net, s[0], 'S', iproto, sp[0], &d[0], &src_done, &dst_done);
          int oppo = static_cast<int>(dp[0]);
          // The source port is matched with the flow's source address as received, and its
          // opposite write reaches the destination port through oppo.
          sp[0] = sift_port(g_rs.ports, sip, 'S', iproto, static_cast<int>(sp[0]), &oppo, &sport_done,
                           &dport_done);
          dp[0] = static_cast<uint32_t>(oppo);
          // The destination address is looked up only when the source pass left it unsettled, and
          // with the destination port as received.
          if (dst_done == 0) d[0] = sift_address(g_rs.net, d[0], 'D', iproto, dport, &s[0], &dst_done, &src_done);
          if (dport_done == 0) {
            oppo = static_cast<int>(sp[0]);
            dp[0] = sift_port(g_rs.ports, dip, 'D', iproto, static_cast<int>(dport), &oppo, &dport_done,
                             &sport_done);
            sp[0] = static_cast<uint32_t>(oppo);
          }
        }
        // plain scan
        {
          int& src_done = flags[1][0];
          int& dst_done = flags[1][1];
          int& sport_done = flags[1][2];
          int& dport_done = flags[1][3];
          s[1] = scan_sift_address(net, s[1], 'S', iproto, sp[1], &d[1], &src_done, &dst_done);
          int oppo = static_cast<int>(dp[1]);
          sp[1] = scan_sift_port(ports, sip, 'S', iproto, static_cast<int>(sp[1]), &oppo,
                                &sport_done, &dport_done);
          dp[1] = static_cast<uint32_t>(oppo);
          if (dst_done == 0)
            d[1] = scan_sift_address(net, d[1], 'D', iproto, dport, &s[1], &dst_done, &src_done);
          if (dport_done == 0) {
            oppo = static_cast<int>(sp[1]);
            dp[1] = scan_sift_port(ports, dip, 'D', iproto, static_cast<int>(dport), &oppo,
                                  &dport_done, &sport_done);
            sp[1] = static_cast<uint32_t>(oppo);
          }
        }
        ASSERT_EQ(s[0], s[1]);
        ASSERT_EQ(d[0], d[1]);
        ASSERT_EQ(sp[0], sp[1]);
        ASSERT_EQ(dp[0], dp[1]);
        // The four done flags must agree as well, since they decide which later calls run.
        for (int k = 0; k < 4; ++k) ASSERT_EQ(flags[0][k], flags[1][k]) << "flag " << k;
      }

      // Single classic calls with any incoming flags, any side letter.
      {
        // 'S' and 'D' are each drawn two times in five, 'A' once.
        const char orig = "SDSDA"[g.below(5)];
        // Random incoming flags check that a set opposite flag blocks opposite writes and that
        // this flag keeps its value when no rule matches.
        const int in_this = static_cast<int>(g.below(2)), in_opposite = static_cast<int>(g.below(2));
        uint32_t o[2] = {dip, dip};
        int t[2] = {in_this, in_this}, od[2] = {in_opposite, in_opposite};
        const uint32_t a0 = sift_address(g_rs.net, sip, orig, iproto, sport, &o[0], &t[0], &od[0]);
        const uint32_t a1 = scan_sift_address(net, sip, orig, iproto, sport, &o[1], &t[1], &od[1]);
        ASSERT_EQ(a0, a1) << orig;
        ASSERT_EQ(o[0], o[1]);
        ASSERT_EQ(t[0], t[1]);
        ASSERT_EQ(od[0], od[1]);
        int po[2] = {static_cast<int>(dport), static_cast<int>(dport)};
        int pt[2] = {in_this, in_this}, pod[2] = {in_opposite, in_opposite};
        const uint32_t p0 =
            sift_port(g_rs.ports, sip, orig, iproto, static_cast<int>(sport), &po[0], &pt[0], &pod[0]);
        const uint32_t p1 = scan_sift_port(ports, sip, orig, iproto, static_cast<int>(sport),
                                          &po[1], &pt[1], &pod[1]);
        ASSERT_EQ(p0, p1) << orig;
        ASSERT_EQ(po[0], po[1]);
        ASSERT_EQ(pt[0], pt[1]);
        ASSERT_EQ(pod[0], pod[1]);
      }

      // The v9 pair: addresses, then ports with the addresses as received.
      {
        uint32_t s[2] = {sip, sip}, d[2] = {dip, dip};
        // Both reductions are given the flow as received: the port pair uses sip and dip, not the
        // rewritten addresses.
        const int r0 = reduce_addresses(g_rs.net, &s[0], &d[0], sport, dport, proto);
        const int r1 = scan_reduce_addresses(net, &s[1], &d[1], sport, dport, proto);
        net_hits += r1;
        ASSERT_EQ(r0, r1);
        ASSERT_EQ(s[0], s[1]);
        ASSERT_EQ(d[0], d[1]);
        uint32_t sp[2] = {sport, sport}, dp[2] = {dport, dport};
        const int q0 = reduce_ports(g_rs.ports, sip, dip, &sp[0], &dp[0], proto);
        const int q1 = scan_reduce_ports(ports, sip, dip, &sp[1], &dp[1], proto);
        port_hits += q1;
        ASSERT_EQ(q0, q1);
        ASSERT_EQ(sp[0], sp[1]);
        ASSERT_EQ(dp[0], dp[1]);
      }
    }
    // The flows must exercise the rules, not just miss them.
    if (shape.rules >= 60) {
      // With 3000 flows, for example, more than 375 must match each rule set.
      EXPECT_GT(net_hits, shape.flows / 8);
      EXPECT_GT(port_hits, shape.flows / 8);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, IndexedMatching,
    testing::Values(Shape{1, 20, 10, 2000}, Shape{7, 20, 10, 2000}, Shape{60, 20, 10, 3000},
                    Shape{500, 10, 5, 3000}, Shape{500, 90, 30, 3000},
                    Shape{3000, 30, 5, 2000},
                    // many wide overlapping ranges: the refinement budget runs out
                    Shape{6000, 100, 5, 1000}),
    [](const testing::TestParamInfo<Shape>& info) {
      // Names carry rules, wide and pass, and every listed shape differs in at least one of them.
      return "rules" + std::to_string(info.param.rules) + "_wide" +
             std::to_string(info.param.wide) + "_pass" + std::to_string(info.param.pass_percent);
    });

}  // namespace
