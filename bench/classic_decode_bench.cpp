// Throughput of the classic collector's per-datagram path: v5 datagrams of
// 30 records through nf_classic_decode, with the record sink a no-op
// (decoding and the rule calls alone) and with the real save_packet into the
// transaction table, either merging into existing transactions or creating
// new ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "collector/config.h"
#include "collector/nf_classic.h"
#include "collector/record_sink.h"
#include "output/output.h"
#include "table/transfer.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes& b, size_t off, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// keys spread over `distinct` transactions
std::vector<Bytes> datagrams(int count, uint32_t distinct) {
  std::vector<Bytes> out;
  uint32_t key = 0;
  for (int d = 0; d < count; ++d) {
    Bytes b(24 + 30 * 48, 0);
    put(b, 0, 5, 2);
    put(b, 2, 30, 2);
    for (int r = 0; r < 30; ++r) {
      size_t o = 24 + 48 * r;
      uint32_t k = key++ % distinct;
      put(b, o + 0, 0x0A000000u | k, 4);
      put(b, o + 4, 0xC0A80000u | (k * 7 & 0xFFFF), 4);
      put(b, o + 12, 1, 2);
      put(b, o + 14, 2, 2);
      put(b, o + 16, 10, 4);
      put(b, o + 20, 1500, 4);
      put(b, o + 32, 1024 + k % 50000, 2);
      put(b, o + 34, 443, 2);
      b[o + 38] = 6;
      put(b, o + 40, 65000, 2);
      put(b, o + 42, 100, 2);
    }
    out.push_back(std::move(b));
  }
  return out;
}

int noop(const transfer_T*) { return 0; }

void run(benchmark::State& state, record_sink_F* sink, uint32_t distinct) {
  trans_tab_release();
  transfer_reset_for_tests();
  trans_tab_create(1u << 21);
  MAXDURATION = 3600;  // no transaction outgrows the run
  record_sink = sink;
  std::vector<Bytes> ds = datagrams(4096, distinct);
  size_t i = 0;
  for (auto _ : state) {
    const Bytes& b = ds[i++ & 4095];
    pk = transfer_S{};
    nf_classic_decode(b.data(), b.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 30);
  record_sink = &save_packet;
  dump_table();
  output_reset_for_tests();
  trans_tab_release();
}

void BM_DecodeOnly(benchmark::State& s) { run(s, &noop, 1000); }
void BM_DecodeMerge(benchmark::State& s) { run(s, &save_packet, 1000); }
void BM_DecodeManyKeys(benchmark::State& s) { run(s, &save_packet, 1000000); }

BENCHMARK(BM_DecodeOnly);
BENCHMARK(BM_DecodeMerge);
BENCHMARK(BM_DecodeManyKeys);

}  // namespace
