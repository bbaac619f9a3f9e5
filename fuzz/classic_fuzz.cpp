// Feeds arbitrary datagrams to the classic decoder with the real transaction
// table behind it.
#include <cstddef>
#include <cstdint>

#include "tests/support/decode_with_rules.h"
#include "decode/classic.h"
#include "output/output.h"
#include "output/transaction_line.h"
#include "table/transaction_table.h"

#include "rules/rule_set.h"
#include "tests/support/rule_set.h"

namespace {
TransactionTable g_table;
TrafficCounters g_counters;
ResultList g_lines;
void save(void*, const FlowRecord& r) { g_table.save(r, 60, g_counters); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = g_table.create(4096);
  if (!ready) return 0;
  // the receive buffer holds at most 1500 bytes
  if (size > 1500) size = 1500;
  nf_classic_decode(data, size, g_rs, RecordSink{save, nullptr});
  char line[kDumpWriteLineMax + 1];
  for (const FlowRecord& t : g_table.cut()) g_lines.copy_n(line, format_transaction_line(&t, line, false));
  g_table.drain([&](const FlowRecord& t) { g_lines.copy_n(line, format_transaction_line(&t, line, false)); });
  g_lines.clear();
  return 0;
}
