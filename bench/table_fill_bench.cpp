// Filling a transaction table with keys it has never held, as on the first
// loaded interval or a burst of new keys: the time per new record and the
// page faults the filling thread takes, for the IPv4 and the IPv6 table,
// with storage mapped as the table fills and with a ready-block pool of the
// table's own chunk size (as the collector gives each family). The faults
// counted are the filling thread's own (RUSAGE_THREAD): the pool's thread
// takes its faults elsewhere. 262,144 keys are two blocks, what the pool
// keeps ready; 1,000,000 keys outrun it, and the rest is mapped on the spot
// or waits for the pool's next block.
//
// BM_MemoryPerMillion6 measures what a million IPv6 transactions cost a
// table: the resident set before the table is made and after it is filled.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "table/block_pool.h"
#include "table/flow_table.h"
#include "table/transaction_table.h"

namespace {

constexpr long kMaxDuration = 1L << 30;
constexpr size_t kPerDatagram = 30;

// Distinct keys, spread over the address space as many hosts would be.
void key(FlowRecord* r, uint32_t i) {
  r->source = 0x0A000000u + i;
  r->dest = 0xC0A80000u | ((i * 2654435761u) >> 16);
  r->sourceport = 1024 + (i & 0x7FFF);
  r->destport = 443;
  r->proto = 6;
}
void key(FlowRecord6* r, uint32_t i) {
  r->source.b[0] = 0x20;
  r->source.b[1] = 0x01;
  r->source.b[5] = static_cast<uint8_t>(i >> 16);
  r->source.b[6] = static_cast<uint8_t>(i >> 8);
  r->source.b[7] = static_cast<uint8_t>(i);
  r->dest.b[0] = 0x20;
  r->dest.b[15] = 1;
  r->sourceport = 1024 + (i & 0x7FFF);
  r->destport = 443;
  r->proto = 6;
}

template <class Rec>
std::vector<Rec> records(uint32_t n) {
  std::vector<Rec> v(n);
  for (uint32_t i = 0; i < n; ++i) {
    Rec& r = v[i];
    key(&r, i);
    r.pktcount = 3;
    r.bytecount = 1500;
    r.flowcount = 1;
    r.gmt_start = r.gmt_end = 1700000000;
  }
  return v;
}

// The filling thread's own page faults and its time in user and system
// mode (a fault's cost, zeroing the page, is system time).
struct ThreadUse {
  long faults;
  double user_s, sys_s;
};
ThreadUse thread_use() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return {u.ru_minflt + u.ru_majflt, u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6,
          u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6};
}

// Arguments: keys, pool (0: none, 1: the table's own).
template <class Rec>
void BM_Fill(benchmark::State& state) {
  const uint32_t keys = static_cast<uint32_t>(state.range(0));
  const bool pooled = state.range(1) != 0;
  const uint32_t slots = keys + keys / 4;  // 80 % full at the end
  const std::vector<Rec> recs = records<Rec>(keys);
  long faults = 0;
  double seconds = 0, user = 0, sys = 0;
  int64_t filled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<qx::BlockPool> pool;
    if (pooled) {
      pool = std::make_unique<qx::BlockPool>(qx::FlowTableOf<Rec>::chunk_bytes_for(slots), 2);
      pool->wait_full();
    }
    auto t = std::make_unique<TransactionTableOf<Rec>>();
    t->create(slots, true);
    t->use_block_pool(pool.get());
    TrafficCounters c;
    state.ResumeTiming();
    const ThreadUse u0 = thread_use();
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < keys; i += kPerDatagram) {
      const size_t n = keys - i < kPerDatagram ? keys - i : kPerDatagram;
      t->save_batch(&recs[i], n, kMaxDuration, c);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const ThreadUse u1 = thread_use();
    faults += u1.faults - u0.faults;
    user += u1.user_s - u0.user_s;
    sys += u1.sys_s - u0.sys_s;
    filled += static_cast<int64_t>(t->stored());
    state.PauseTiming();
    t.reset();
    pool.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(filled);
  state.SetItemsProcessed(filled);
  state.counters["ns_per_record"] = seconds * 1e9 / n;
  state.counters["user_ns_per_record"] = user * 1e9 / n;
  state.counters["sys_ns_per_record"] = sys * 1e9 / n;
  state.counters["faults_per_1k_records"] = static_cast<double>(faults) * 1000.0 / n;
  state.counters["stored_per_fill"] = n / static_cast<double>(state.iterations());
}

void FillArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"keys", "pool"})
      ->Args({262144, 0})
      ->Args({262144, 1})
      ->Args({1000000, 0})
      ->Args({1000000, 1})
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK_TEMPLATE(BM_Fill, FlowRecord)->Apply(FillArgs);
BENCHMARK_TEMPLATE(BM_Fill, FlowRecord6)->Apply(FillArgs);

// Resident bytes of the process, from /proc/self/statm.
double resident_bytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long size = 0, resident = 0;
  const int got = fscanf(f, "%ld %ld", &size, &resident);
  fclose(f);
  return got == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) : 0;
}

// One million IPv6 transactions in a table of 1,250,000 slots (80 % full):
// the resident set it adds, measured, beside the bytes it allocates.
void BM_MemoryPerMillion6(benchmark::State& state) {
  constexpr uint32_t kTxn = 1000000;
  constexpr uint32_t kSlots = 1250000;
  const std::vector<FlowRecord6> recs = records<FlowRecord6>(kTxn);
  double rss = 0;
  size_t stored = 0;
  for (auto _ : state) {
    const double before = resident_bytes();
    TransactionTable6 t;
    t.create(kSlots, true);
    TrafficCounters c;
    for (uint32_t i = 0; i < kTxn; i += kPerDatagram) {
      const size_t n = kTxn - i < kPerDatagram ? kTxn - i : kPerDatagram;
      t.save_batch(&recs[i], n, kMaxDuration, c);
    }
    rss = resident_bytes() - before;
    stored = t.stored();
  }
  const double chunk = static_cast<double>(qx::FlowTable6::chunk_bytes_for(kSlots));
  const double chunks = static_cast<double>((stored + qx::FlowTable6::kChunkSize - 1) / qx::FlowTable6::kChunkSize);
  const double mib = 1024.0 * 1024.0;
  const double per_million = 1e6 / static_cast<double>(stored);
  state.counters["stored"] = static_cast<double>(stored);
  state.counters["rss_MiB_per_million"] = rss / mib * per_million;
  state.counters["allocated_MiB_per_million"] = (kSlots * 8.0 + chunks * chunk) / mib * per_million;
  state.counters["bytes_per_txn"] = sizeof(FlowRecord6);
}
BENCHMARK(BM_MemoryPerMillion6)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
