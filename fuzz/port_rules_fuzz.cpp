// Port rule files of any content: the reader never crashes, never installs
// a step of 0, and the table is matched safely on both collectors' paths.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_conf_file.h"
#include "rules/network_rules.h"
#include "rules/port_rules.h"
#include "rules/rule_set.h"
#include "rules/rule_tables.h"
#include "tests/support/rule_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int st = read_port_rules(g_rs, fuzz_conf::write_input(data, size));
  // Only the statuses 0 and 1 pass; any other value returned by the reader aborts.
  if (st != 0 && st != 1) abort();
  const auto& rules = qx_rules::port_rules(g_rs);
  // The installed table must have exactly as many entries as the rule set's ports list, and no
  // more than kMaxRules.
  if (rules.size() != static_cast<size_t>(static_cast<int>(g_rs.ports.size())) ||
      static_cast<int>(g_rs.ports.size()) > qx_rules::kMaxRules)
    abort();
  // At most the first 16 rules are probed, which bounds the work per input: 3 addresses times 4
  // ports gives 12 probes per rule.
  for (size_t k = 0; k < rules.size() && k < 16; ++k) {
    const auto& r = rules[k];
    // Option code 3 must never carry a value of 0 in either slot, and option2 must stay at most 5.
    if ((r.option == 3 && r.value == 0) || (r.option2 == 3 && r.value2 == 0) || r.option2 > 5)
      abort();
    // The neighbours wrap as unsigned values: addr_hi 0xFFFFFFFF plus 1 probes 0, and port_lo 0
    // minus 1 probes 0xFFFFFFFF.
    const uint32_t addrs[] = {r.addr_lo, r.addr_hi, r.addr_hi + 1};
    const uint32_t ports[] = {r.port_lo, r.port_hi, r.port_lo - 1, r.port_hi + 1};
    for (uint32_t a : addrs) {
      for (uint32_t p : ports) {
        // The opposite port starts as the complement of the probe, so it always differs from it;
        // for example, p 80 gives oppo -81.
        int oppo = static_cast<int>(~p);
        int this_done = 0, opposite_done = 0;
        // The source and destination calls share oppo and the done flags, so the second runs on
        // whatever state the first left in them.
        sift_port(g_rs.ports, a, 'S', static_cast<int>(r.proto_lo), static_cast<int>(p), &oppo,
                  &this_done, &opposite_done);
        sift_port(g_rs.ports, a, 'D', static_cast<int>(r.proto_hi), static_cast<int>(p), &oppo,
                  &this_done, &opposite_done);
        // The destination address and port are complements of the source, so the two sides never
        // coincide.
        uint32_t sport = p, dport = ~p;
        reduce_ports(g_rs.ports, a, ~a, &sport, &dport, r.proto_lo);
      }
    }
  }
  return 0;
}
