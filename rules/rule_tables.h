// The network and port rule tables in force, one record per rule in file
// order. Read-only views for tests, benchmarks and diagnostics; the tables
// are replaced only by the readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx_rules {

struct NetRule {
  uint32_t NA;  // low address
  uint32_t CI;  // label, echoed only
  uint32_t NB;  // high address
  uint32_t NC;  // lowest protocol
  uint32_t ND;  // highest protocol
  uint32_t NG;  // lowest port
  uint32_t NH;  // highest port
  char NT;      // side: 'S', 'D' or 'A'; anything else never matches
  uint32_t NE;  // option for this side
  uint32_t NF;  // reset value: address (option 2) or prefix length (option 3)
  uint32_t NI;  // option2 for the opposite side
  uint32_t NJ;  // option2 value: address (option2 2) or prefix length (option2 3)
  uint32_t maskF;  // prefix mask of NF, used by option 3
  uint32_t maskJ;  // prefix mask of NJ, used by option2 3
};

struct PortRule {
  uint32_t PA;  // low address
  uint32_t PB;  // high address
  uint32_t PC;  // lowest protocol
  uint32_t PD;  // highest protocol
  uint32_t PE;  // lowest port
  uint32_t PF;  // highest port
  char PT;      // side
  uint32_t PG;  // option for this side
  uint32_t PH;  // reset value: port (option 2) or step (option 3)
  uint32_t PI;  // option2 for the opposite side, 0..5
  uint32_t PJ;  // option2 value: port (option2 2) or step (option2 3)
};

}  // namespace qx_rules

struct RuleSet;

namespace qx_rules {

const std::vector<NetRule>& network_rules(const RuleSet& rs);
const std::vector<PortRule>& port_rules(const RuleSet& rs);
// Memory held by the matching indexes.
size_t network_index_bytes(const RuleSet& rs);
size_t port_index_bytes(const RuleSet& rs);

}  // namespace qx_rules
