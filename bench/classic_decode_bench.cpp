// Throughput of the classic collector's per-datagram path: v5 datagrams of
// 30 records through nf_classic_decode, with the record sink a no-op
// (decoding and the rule calls alone) and with the real save_packet into the
// transaction table, either merging into existing transactions or creating
// new ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tests/support/decode_with_rules.h"
#include "base/settings.h"
#include "decode/classic.h"
#include "tests/support/record_sink_of.h"
#include "table/transaction_table.h"

#include "rules/rule_set.h"
#include "tests/support/rule_set.h"
#include "tests/support/v5_datagrams.h"


namespace {

using Bytes = std::vector<uint8_t>;

void run(benchmark::State& state, bool save, uint32_t distinct) {
  TransactionTable table;
  TrafficCounters counters;
  table.create(1u << 21);
  // no transaction outgrows the run
  auto to_table = [&](const FlowRecord& r) { table.save(r, 3600, counters); };
  auto noop = [](const FlowRecord&) {};
  RecordSink sink = save ? make_sink(to_table) : make_sink(noop);
  std::vector<Bytes> ds = v5_datagrams(4096, V5Traffic{distinct, 50000, true});
  size_t i = 0;
  for (auto _ : state) {
    const Bytes& b = ds[i++ & 4095];
    nf_classic_decode(b.data(), b.size(), g_rs, sink);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 30);
}

void BM_DecodeOnly(benchmark::State& s) { run(s, false, 1000); }
void BM_DecodeMerge(benchmark::State& s) { run(s, true, 1000); }
void BM_DecodeManyKeys(benchmark::State& s) { run(s, true, 1000000); }

BENCHMARK(BM_DecodeOnly);
BENCHMARK(BM_DecodeMerge);
BENCHMARK(BM_DecodeManyKeys);

}  // namespace
