// Port rule files of any content: the reader never crashes, never installs
// a step of 0, and the table is matched safely on both collectors' paths.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_conf_file.h"
#include "rules/network_rules.h"
#include "rules/port_rules.h"
#include "rules/rule_tables.h"

#include "rules/rule_set.h"
#include "tests/support/rule_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int st = read_allowedPorts(g_rs, fuzz_conf::write_input(data, size));
  if (st != 0 && st != 1) abort();
  const auto& rules = qx_rules::port_rules(g_rs);
  if (rules.size() != static_cast<size_t>(g_rs.Pott) || g_rs.Pott > qx_rules::kMaxRules) abort();
  for (size_t k = 0; k < rules.size() && k < 16; ++k) {
    const auto& r = rules[k];
    if ((r.PG == 3 && r.PH == 0) || (r.PI == 3 && r.PJ == 0) || r.PI > 5) abort();
    const uint32_t addrs[] = {r.PA, r.PB, r.PB + 1};
    const uint32_t ports[] = {r.PE, r.PF, r.PE - 1, r.PF + 1};
    for (uint32_t a : addrs) {
      for (uint32_t p : ports) {
        int oppo = static_cast<int>(~p);
        int thisDone = 0, oppoDone = 0;
        portSift(g_rs, a, 'S', static_cast<int>(r.PC), static_cast<int>(p), &oppo, &thisDone,
                 &oppoDone);
        portSift(g_rs, a, 'D', static_cast<int>(r.PD), static_cast<int>(p), &oppo, &thisDone,
                 &oppoDone);
        uint32_t sport = p, dport = ~p;
        portFilter(g_rs, a, ~a, &sport, &dport, r.PC);
      }
    }
  }
  return 0;
}
