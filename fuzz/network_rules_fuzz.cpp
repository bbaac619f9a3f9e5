// Network rule files of any content: the reader never crashes, and the
// table it installs is matched safely on both collectors' paths.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_conf_file.h"
#include "rules/network_rules.h"
#include "rules/rule_tables.h"

#include "rules/rule_set.h"
#include "tests/support/rule_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int st = read_allowedNetwork(g_rs, fuzz_conf::write_input(data, size));
  if (st != 0 && st != 1) abort();
  const auto& rules = qx_rules::network_rules(g_rs);
  if (rules.size() != static_cast<size_t>(g_rs.Tott) || g_rs.Tott > qx_rules::kMaxRules) abort();
  // Probe the rule bounds and their neighbours.
  for (size_t k = 0; k < rules.size() && k < 16; ++k) {
    const auto& r = rules[k];
    const uint32_t addrs[] = {r.NA, r.NB, r.NA - 1, r.NB + 1};
    const uint32_t ports[] = {r.NG, r.NH, r.NH + 1};
    for (uint32_t a : addrs) {
      for (uint32_t p : ports) {
        uint32_t oppo = ~a;
        int thisDone = 0, oppoDone = 0;
        ipSift(g_rs, a, 'S', static_cast<int>(r.NC), p, &oppo, &thisDone, &oppoDone);
        ipSift(g_rs, a, 'D', static_cast<int>(r.ND), p, &oppo, &thisDone, &oppoDone);
        uint32_t src = a, dst = ~a;
        ipFilter(g_rs, &src, &dst, p, ~p, r.NC);
      }
    }
  }
  return 0;
}
