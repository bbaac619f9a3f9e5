// What the allow list costs on the receive path: a v5 datagram of 30
// records through the classic collector's whole per-datagram step
// (Collector::decode_datagram: the source check, decoding, the transaction
// table), without a list and with lists of 1, 100 and 10,000 entries that
// let every datagram in; and the lookup alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "collector/allow_list.h"
#include "base/settings.h"
#include "collector/collector.h"
#include "tests/support/v5_datagrams.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The exporters sending: 16 addresses of 192.0.2.0/24.
uint32_t source(size_t i) { return 0xC0000200u | static_cast<uint32_t>(i & 15); }

// A list of n entries: the exporters' /24 and n - 1 unrelated /24 prefixes.
std::string list_text(int n) {
  std::mt19937 rng(7);
  std::string t = "192.0.2.0/24\n";
  for (int i = 1; i < n; ++i) {
    uint32_t a = (rng() & 0xFFFFFF00u);
    if ((a >> 8) == 0xC00002u) a ^= 0x01000000u;
    char line[32];
    snprintf(line, sizeof line, "%u.%u.%u.0/24\n", a >> 24, a >> 16 & 255, a >> 8 & 255);
    t += line;
  }
  return t;
}

void BM_CollectorDatagram(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  Settings s;
  s.flavour = Flavour::Classic;
  s.hash_size = 1u << 16;
  s.max_duration = 3600;
  char path[] = "/tmp/qx_allow_bench_XXXXXX";
  if (entries > 0) {
    int fd = mkstemp(path);
    const std::string t = list_text(entries);
    if (fd < 0 || write(fd, t.data(), t.size()) != static_cast<ssize_t>(t.size())) {
      state.SkipWithError("cannot write the list");
      return;
    }
    close(fd);
    s.allow_file = path;
  }
  Collector c(s, false);
  qx::Status st = c.create_tables();
  if (!st) st = c.load_allow_list();
  if (st) {
    state.SkipWithError(st.message.c_str());
    return;
  }
  if (entries > 0) unlink(path);
  c.start();
  std::vector<Bytes> ds = v5_datagrams(4096, V5Traffic{});
  size_t i = 0;
  for (auto _ : state) {
    const Bytes& b = ds[i & 4095];
    c.decode_datagram(b.data(), b.size(), source(i));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (c.interval_so_far().not_allowed != 0) state.SkipWithError("a datagram was refused");
}
BENCHMARK(BM_CollectorDatagram)->ArgName("entries")->Arg(0)->Arg(1)->Arg(100)->Arg(10000);

void BM_Lookup(benchmark::State& state) {
  AllowList l;
  std::string err;
  l.parse(list_text(static_cast<int>(state.range(0))), "bench", &err);
  std::mt19937 rng(1);
  std::vector<uint32_t> probes(4096);
  for (uint32_t& p : probes) p = rng();
  size_t i = 0, in = 0;
  for (auto _ : state) {
    in += l.allows(probes[i++ & 4095]);
  }
  benchmark::DoNotOptimize(in);
}
BENCHMARK(BM_Lookup)->ArgName("entries")->Arg(1)->Arg(100)->Arg(10000);

}  // namespace
