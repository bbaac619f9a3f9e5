// Per-record cost of the accumulation step: a plain std::unordered_map model
// (tests/support/transaction_model.h: a node per key, a pointer chase per
// lookup) against the transaction table (tagged slots, keys inline, a
// multiply hash, a datagram's records hashed and fetched ahead). Records
// arrive 30 to a datagram and cycle over every key of the pool in a shuffled
// order, as the load generator sends them, so after the first pass every
// record merges into an existing transaction. Pool sizes and slot counts:
// 65,536 keys in 1,000,003 slots (the example's -hs), 65,536 keys in
// 4,194,319 slots (a slot array far larger than the keys), 1,000,000 keys in
// 4,194,319 slots. A last one fills a table past full to show the cost of a
// new key in a full table: a walk over at most 512 slots.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "table/flow_table.h"
#include "table/transaction_table.h"
#include "tests/support/transaction_model.h"

namespace {

constexpr size_t kPerDatagram = 30;

// Keys as the load generator makes them: the source address a bijection of
// the key's number, the other fields hashed from it.
std::vector<FlowRecord> pool(uint32_t keys) {
  std::vector<FlowRecord> p(keys);
  for (uint32_t i = 0; i < keys; ++i) {
    uint32_t h = i * 2654435761u;
    FlowRecord& r = p[i];
    r.source = 0x0A000000u + i;
    r.dest = 0xC0A80000u | (h >> 16);
    r.sourceport = 1024 + (h & 0x7FFF);
    r.destport = (h >> 8) % 1024;
    r.proto = (h & 1) != 0 ? 6 : 17;
    r.snmpin = 1;
    r.snmpout = 2;
    r.typsvc = 0;
    r.pktcount = 3;
    r.bytecount = 1500;
    r.flowcount = 1;
    r.gmt_start = r.gmt_end = 1700000000;
  }
  return p;
}

// The records in the order they arrive: every key once, shuffled, read
// front to back as a receive buffer would be.
std::vector<FlowRecord> arrivals(uint32_t keys) {
  std::vector<FlowRecord> s = pool(keys);
  std::shuffle(s.begin(), s.end(), std::mt19937(12345));
  return s;
}

void label(benchmark::State& state, uint32_t keys, uint32_t slots) {
  state.SetLabel(std::to_string(keys) + " keys, " + std::to_string(slots) + " slots");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerDatagram));
}

constexpr uint32_t kMaxDuration = 3600;

// The accumulation step over a found transaction.
void merge(FlowRecord* t, const FlowRecord& r) {
  if (static_cast<uint32_t>(r.gmt_start - t->gmt_start) > kMaxDuration) {
    t->bytecount = t->pktcount = t->flowcount = 0;
    t->gmt_start = r.gmt_start;
  }
  t->gmt_end = r.gmt_end;
  t->bytecount += r.bytecount;
  t->pktcount += r.pktcount;
  t->flowcount += 1;
}

void BM_UnorderedMapModel(benchmark::State& state) {
  const uint32_t keys = static_cast<uint32_t>(state.range(0));
  const uint32_t slots = static_cast<uint32_t>(state.range(1));
  const std::vector<FlowRecord> p = arrivals(keys);
  qxtest::TransactionModel t(slots);
  uint64_t refused = 0;
  size_t next = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kPerDatagram; ++i) {
      const FlowRecord& r = p[next];
      if (++next == keys) next = 0;
      qxtest::TransactionModel::Result res = t.find_or_insert(r);
      if (res.txn == nullptr) ++refused;
      else if (res.stored) res.txn->flowcount = 1;
      else merge(res.txn, r);
    }
  }
  label(state, keys, slots);
  state.counters["refused"] = static_cast<double>(refused);
}

void BM_FlowTable(benchmark::State& state) {
  const uint32_t keys = static_cast<uint32_t>(state.range(0));
  const uint32_t slots = static_cast<uint32_t>(state.range(1));
  const std::vector<FlowRecord> p = arrivals(keys);
  qx::FlowTable t;
  t.create(slots);
  uint64_t refused = 0, collisions = 0;
  double bytes = 0;
  size_t next = 0;
  const FlowRecord* batch[kPerDatagram];
  uint64_t h[kPerDatagram];
  for (auto _ : state) {
    for (size_t i = 0; i < kPerDatagram; ++i) {
      batch[i] = &p[next];
      if (++next == keys) next = 0;
      h[i] = qx::FlowTable::hash(*batch[i]);
      t.prefetch_slot(h[i]);
    }
    for (size_t i = 0; i < kPerDatagram; ++i) t.prefetch_txn(h[i]);
    for (size_t i = 0; i < kPerDatagram; ++i) {
      const FlowRecord& r = *batch[i];
      qx::FlowTable::Result res = t.find_or_insert(r, h[i]);
      switch (res.outcome) {
        case qx::FlowTable::Outcome::Found:
          merge(res.txn, r);
          break;
        case qx::FlowTable::Outcome::Stored:
          res.txn->flowcount = 1;
          collisions += res.distance;
          break;
        case qx::FlowTable::Outcome::Refused:
        case qx::FlowTable::Outcome::NoStorage:
          ++refused;
          break;
      }
      bytes += r.bytecount;
    }
  }
  benchmark::DoNotOptimize(bytes);
  benchmark::DoNotOptimize(collisions);
  label(state, keys, slots);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["probes_per_record"] =
      static_cast<double>(t.probes()) / static_cast<double>(state.iterations() * kPerDatagram);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({65536, 1000003})->Args({65536, 4194319})->Args({1000000, 4194319});
}
BENCHMARK(BM_UnorderedMapModel)->Apply(Sizes);
BENCHMARK(BM_FlowTable)->Apply(Sizes);

// A full table of 20,011 slots given new keys only: every record is dropped,
// after a walk over at most 512 slots.
void BM_FlowTableFull(benchmark::State& state) {
  constexpr uint32_t kSlots = 20011;
  const std::vector<FlowRecord> p = pool(kSlots * 4);
  qx::FlowTable t;
  t.create(kSlots);
  // fill every slot: keys beyond the pool's first quarter fill the last gaps
  for (uint32_t i = 0; t.size() < kSlots && i < p.size(); ++i) t.find_or_insert(p[i]);
  std::mt19937 rng(1);
  while (t.size() < kSlots) {
    FlowRecord r = p[0];
    r.dest = rng();
    r.nexthop = rng();
    t.find_or_insert(r);
  }
  uint64_t refused = 0;
  uint32_t next = 0;
  for (auto _ : state) {
    FlowRecord r = p[next];
    r.asnsrc = 0xFFFF;  // keys never stored
    if (t.find_or_insert(r).outcome == qx::FlowTable::Outcome::Refused) ++refused;
    if (++next == p.size()) next = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["dropped"] = static_cast<double>(refused);
}
BENCHMARK(BM_FlowTableFull);

// Filling a table of 20,011 slots with random keys until every slot is
// taken: the new keys refused per occupancy band (the figures behind the
// probe bound's note in flow_table.h).
void BM_FlowTableRefusalsWhileFilling(benchmark::State& state) {
  constexpr uint32_t kSlots = 20011;
  uint64_t below_95 = 0, below_99 = 0, total = 0;
  for (auto _ : state) {
    qx::FlowTable t;
    t.create(kSlots);
    std::mt19937_64 rng(7);
    below_95 = below_99 = total = 0;
    for (uint64_t n = 0; t.size() < kSlots && n < 20000000; ++n) {
      FlowRecord r{};
      uint32_t* key = &r.source;
      for (int i = 0; i < 11; ++i) key[i] = static_cast<uint32_t>(rng());
      r.bytecount = 1;
      const size_t filled = t.size();
      if (t.find_or_insert(r).outcome != qx::FlowTable::Outcome::Refused) continue;
      ++total;
      if (filled * 100 < kSlots * 95ull) ++below_95;
      if (filled * 100 < kSlots * 99ull) ++below_99;
    }
  }
  state.counters["refused_before_95pct"] = static_cast<double>(below_95);
  state.counters["refused_before_99pct"] = static_cast<double>(below_99);
  state.counters["refused_before_full"] = static_cast<double>(total);
}
BENCHMARK(BM_FlowTableRefusalsWhileFilling)->Iterations(1);

}  // namespace
