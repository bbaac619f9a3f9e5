// Network rule files of any content: the reader never crashes, and the
// table it installs is matched safely on both collectors' paths.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_conf_file.h"
#include "rules/network_rules.h"
#include "rules/rule_set.h"
#include "rules/rule_tables.h"
#include "tests/support/rule_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int st = read_network_rules(g_rs, fuzz_conf::write_input(data, size));
  if (st != 0 && st != 1) abort();
  const auto& rules = qx_rules::network_rules(g_rs);
  if (rules.size() != static_cast<size_t>(static_cast<int>(g_rs.net.size())) ||
      static_cast<int>(g_rs.net.size()) > qx_rules::kMaxRules)
    abort();
  // Probe the rule bounds and their neighbours.
  for (size_t k = 0; k < rules.size() && k < 16; ++k) {
    const auto& r = rules[k];
    const uint32_t addrs[] = {r.addr_lo, r.addr_hi, r.addr_lo - 1, r.addr_hi + 1};
    const uint32_t ports[] = {r.port_lo, r.port_hi, r.port_hi + 1};
    for (uint32_t a : addrs) {
      for (uint32_t p : ports) {
        uint32_t oppo = ~a;
        int this_done = 0, opposite_done = 0;
        sift_address(g_rs.net, a, 'S', static_cast<int>(r.proto_lo), p, &oppo, &this_done,
                     &opposite_done);
        sift_address(g_rs.net, a, 'D', static_cast<int>(r.proto_hi), p, &oppo, &this_done,
                     &opposite_done);
        uint32_t src = a, dst = ~a;
        reduce_addresses(g_rs.net, &src, &dst, p, ~p, r.proto_lo);
      }
    }
  }
  return 0;
}
