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
#include "tests/support/bytes.h"


namespace {

using Bytes = std::vector<uint8_t>;

// keys spread over `distinct` transactions
std::vector<Bytes> datagrams(int count, uint32_t distinct) {
  std::vector<Bytes> out;
  uint32_t key = 0;
  for (int d = 0; d < count; ++d) {
    Bytes b(24 + 30 * 48, 0);
    put_be(b, 0, 5, 2);
    put_be(b, 2, 30, 2);
    for (int r = 0; r < 30; ++r) {
      size_t o = 24 + 48 * r;
      uint32_t k = key++ % distinct;
      put_be(b, o + 0, 0x0A000000u | k, 4);
      put_be(b, o + 4, 0xC0A80000u | (k * 7 & 0xFFFF), 4);
      put_be(b, o + 12, 1, 2);
      put_be(b, o + 14, 2, 2);
      put_be(b, o + 16, 10, 4);
      put_be(b, o + 20, 1500, 4);
      put_be(b, o + 32, 1024 + k % 50000, 2);
      put_be(b, o + 34, 443, 2);
      b[o + 38] = 6;
      put_be(b, o + 40, 65000, 2);
      put_be(b, o + 42, 100, 2);
    }
    out.push_back(std::move(b));
  }
  return out;
}

void run(benchmark::State& state, bool save, uint32_t distinct) {
  TransactionTable table;
  TrafficCounters counters;
  table.create(1u << 21);
  // no transaction outgrows the run
  auto to_table = [&](const transfer_T& r) { table.save(r, 3600, counters); };
  auto noop = [](const transfer_T&) {};
  RecordSink sink = save ? make_sink(to_table) : make_sink(noop);
  std::vector<Bytes> ds = datagrams(4096, distinct);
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
