// Merging records into a table that already holds their keys, as in a
// steady interval: 65,536 keys, every record's key drawn at random, so each
// merge reads a slot line and a transaction the caches rarely hold. The
// records go to save_batch in runs of one datagram (30) or of a whole
// receive batch (64 datagrams, 1,920), over a sparse table (-hs 1,000,003)
// and a dense one (131,071 slots). Figures: the thread's CPU time per record (items/s).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "table/transaction_table.h"

namespace {

constexpr uint32_t kKeys = 65536;

void BM_MergeKnownKeys(benchmark::State& state) {
  const auto slots = static_cast<uint32_t>(state.range(0));
  const auto run = static_cast<size_t>(state.range(1));
  std::vector<FlowRecord> keys(kKeys);
  for (uint32_t i = 0; i < kKeys; ++i) {
    FlowRecord& r = keys[i];
    r.source = 0x0A000000u + i;
    r.dest = 0xC0A80000u | ((i * 2654435761u) >> 16);
    r.sourceport = 1024 + (i & 0x7FFF);
    r.destport = 443;
    r.proto = 6;
    r.pktcount = 3;
    r.bytecount = 1500;
  }
  TransactionTable t;
  if (!t.create(slots, true)) {
    state.SkipWithError("no table");
    return;
  }
  TrafficCounters c;
  t.save_batch(keys.data(), keys.size(), 1L << 30, c);
  std::mt19937 rng(7);
  std::vector<FlowRecord> stream(1u << 18);
  for (FlowRecord& r : stream) r = keys[rng() % kKeys];
  size_t at = 0;
  for (auto _ : state) {
    if (at + run > stream.size()) at = 0;
    t.save_batch(&stream[at], run, 1L << 30, c);
    at += run;
  }
  benchmark::DoNotOptimize(c.byte_count);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(run));
}

BENCHMARK(BM_MergeKnownKeys)
    ->ArgsProduct({{1000003, 131071}, {30, 1920}});

}  // namespace
