// Speed of the transaction table and of the dump cycle (format, sort,
// encode, write) for busy intervals.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "collector/clock.h"
#include "collector/config.h"
#include "output/dump.h"
#include "output/output.h"
#include "output/scramline.h"
#include "table/transfer.h"

namespace {

constexpr uint32_t kT0 = 1270000000;

std::string g_dir;

void setup_dirs() {
  if (!g_dir.empty()) return;
  char tmpl[] = "/tmp/qx_dump_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    exit(1);
  }
  g_dir = tmpl;
  logfilename = g_dir + "/work.log";
  finallogfilename = g_dir + "/pkt";
  userID = static_cast<int>(getuid());
  groupID = static_cast<int>(getgid());
}

void remove_files() {
  DIR* d = opendir(g_dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') unlink((g_dir + "/" + e->d_name).c_str());
  closedir(d);
}

// Flow records of a busy interval: n distinct keys with start times spread
// over a minute.
std::vector<transfer_S> make_records(size_t n) {
  std::mt19937 rng(42);
  std::vector<transfer_S> v(n);
  for (size_t i = 0; i < n; ++i) {
    transfer_S& r = v[i];
    r = transfer_S{};
    r.gmt_start = kT0 + rng() % 60;
    r.gmt_end = r.gmt_start + rng() % 30;
    r.bytecount = 40 + rng() % 100000;
    r.pktcount = 1 + rng() % 100;
    r.flowcount = 1;
    r.source = 0x0A000000 | static_cast<uint32_t>(i);
    r.dest = 0xC0A80000 | (rng() & 0xFFFF);
    r.sourceport = rng() % 65536;
    r.destport = (rng() % 4) ? 443 : 80;
    r.proto = 6;
    r.snmpin = 1 + rng() % 4;
    r.snmpout = 1 + rng() % 4;
  }
  return v;
}

void prepare(size_t n) {
  setup_dirs();
  transfer_reset_for_tests();
  output_reset_for_tests();
  MAXDURATION = 3600;
  if (trans_tab_create(static_cast<uint32_t>(n * 2 + 1)) != 0) exit(1);
  qx_clock::set_fake(kT0 + 60);
}

// One whole dump cycle of n transactions.
void BM_DumpCycle(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  prepare(n);
  const std::vector<transfer_S> recs = make_records(n);
  for (auto _ : state) {
    state.PauseTiming();
    remove_files();
    output_clear();
    make_header_line();
    for (const transfer_S& r : recs) save_packet(&r);
    state.ResumeTiming();
    alarm_handler_lagged();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  remove_files();
  transfer_reset_for_tests();
  output_reset_for_tests();
}
BENCHMARK(BM_DumpCycle)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The list part alone: transaction lines in, sorted lines out.
void BM_FormatAndSort(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  prepare(n);
  const std::vector<transfer_S> recs = make_records(n);
  for (auto _ : state) {
    output_clear();
    for (const transfer_S& r : recs) emit_packet(&r, 1);
    output_sort();
    size_t total = 0;
    while (const char* s = next_result()) total += static_cast<unsigned char>(s[0]);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  output_reset_for_tests();
  transfer_reset_for_tests();
}
BENCHMARK(BM_FormatAndSort)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The line encoding alone, for comparison with the whole cycle: the same
// lines encoded into /dev/null.
void BM_EncodeOnly(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  prepare(n);
  const std::vector<transfer_S> recs = make_records(n);
  std::vector<std::string> lines;
  lines.reserve(n);
  char buf[kLineMax + 1];
  for (const transfer_S& r : recs) lines.emplace_back(buf, format_transaction_line(&r, buf));
  FILE* fp = fopen("/dev/null", "w");
  for (auto _ : state) {
    scramline_init(-1);
    for (const std::string& l : lines) {
      memcpy(buf, l.c_str(), l.size() + 1);
      scramline_fputs(buf, fp);
    }
  }
  fclose(fp);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  transfer_reset_for_tests();
}
BENCHMARK(BM_EncodeOnly)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Accumulation: every record of the batch is a new key (first pass), then
// every record merges into its transaction (second pass).
void BM_SavePacket(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool present = state.range(1) != 0;
  prepare(n);
  const std::vector<transfer_S> recs = make_records(n);
  for (auto _ : state) {
    state.PauseTiming();
    dump_table();
    output_clear();
    if (present)
      for (const transfer_S& r : recs) save_packet(&r);
    state.ResumeTiming();
    for (const transfer_S& r : recs) save_packet(&r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  state.SetLabel(present ? "present keys" : "new keys");
  transfer_reset_for_tests();
  output_reset_for_tests();
}
BENCHMARK(BM_SavePacket)->Args({1000000, 0})->Args({1000000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
