// Speed of the transaction table and of the dump cycle (format, sort,
// encode, write) for busy intervals.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/settings.h"
#include "output/dump.h"
#include "output/output.h"
#include "format/line_codec.h"
#include "output/transaction_line.h"
#include "table/transaction_table.h"

namespace {

constexpr uint32_t kT0 = 1270000000;

std::string g_dir;
Settings g_s;
TransactionTable g_tab;
TrafficCounters g_counters;
ResultList g_lines;

void save_packet(const FlowRecord* r) { g_tab.save(*r, g_s.max_duration, g_counters); }

// QX_BENCH_DIR picks the filesystem the dumps go to (default /tmp), so the
// cost of syncing can be seen on a disk and on tmpfs.
void setup_dirs() {
  if (!g_dir.empty()) return;
  const char* base = getenv("QX_BENCH_DIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                      "/qx_dump_bench_XXXXXX";
  std::vector<char> tmpl(templ.begin(), templ.end());
  tmpl.push_back('\0');
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror("mkdtemp");
    exit(1);
  }
  g_dir = tmpl.data();
  g_s.working_log = g_dir + "/work.log";
  g_s.final_log = g_dir + "/pkt";
  g_s.user_id = static_cast<int>(getuid());
  g_s.group_id = static_cast<int>(getgid());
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
std::vector<FlowRecord> make_records(size_t n) {
  std::mt19937 rng(42);
  std::vector<FlowRecord> v(n);
  for (size_t i = 0; i < n; ++i) {
    FlowRecord& r = v[i];
    r = FlowRecord{};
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
  g_lines.release();
  g_s.max_duration = 3600;
  g_tab.release();
  if (!g_tab.create(static_cast<uint32_t>(n * 2 + 1))) exit(1);
  qx_clock::set_fake(kT0 + 60);
}

// One whole dump cycle of n transactions.
void BM_DumpCycle(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  prepare(n);
  const std::vector<FlowRecord> recs = make_records(n);
  DumpWriter writer(g_s);
  for (auto _ : state) {
    state.PauseTiming();
    remove_files();
    Interval iv;
    iv.table = &g_tab;
    iv.header = make_header_line();
    iv.t = qx_clock::now_sec();
    for (const FlowRecord& r : recs) save_packet(&r);
    state.ResumeTiming();
    (void)writer.write(iv);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  remove_files();
  g_tab.release();
}
BENCHMARK(BM_DumpCycle)->Arg(100)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// What durable publishing adds per dump: the bytes of a real dump of n
// transactions written into the working log and renamed to a final name,
// without syncs (sync 0) and with the file synced before the rename and the
// directory after it (sync 1), as the dump writer does.
void BM_Publish(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool sync = state.range(1) != 0;
  prepare(n);
  std::string bytes;
  {
    const std::vector<FlowRecord> recs = make_records(n);
    DumpWriter writer(g_s);
    remove_files();
    Interval iv;
    iv.table = &g_tab;
    iv.header = make_header_line();
    iv.t = qx_clock::now_sec();
    for (const FlowRecord& r : recs) save_packet(&r);
    (void)writer.write(iv);
    FILE* fp = fopen(writer.last_published.c_str(), "rb");
    if (fp == nullptr) exit(1);
    std::vector<char> buf(1 << 20);
    for (size_t k; (k = fread(buf.data(), 1, buf.size(), fp)) > 0;) bytes.append(buf.data(), k);
    fclose(fp);
    remove_files();
  }
  const std::string final_name = g_s.final_log + "_4BB2AA48";
  for (auto _ : state) {
    state.PauseTiming();
    remove_files();
    state.ResumeTiming();
    int fd = open(g_s.working_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 || qx::write_all(fd, bytes.data(), bytes.size()) != 0) exit(1);
    if (sync && qx::sync_file(fd) != 0) exit(1);
    close(fd);
    if (rename(g_s.working_log.c_str(), final_name.c_str()) != 0) exit(1);
    if (sync && qx::sync_dir(g_dir) != 0) exit(1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.SetLabel(std::string(sync ? "synced, " : "not synced, ") + std::to_string(bytes.size()) +
                 " bytes, " + g_dir);
  remove_files();
  g_tab.release();
}
BENCHMARK(BM_Publish)
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);

// The list part alone: transaction lines in, sorted lines out.
void BM_FormatAndSort(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  prepare(n);
  const std::vector<FlowRecord> recs = make_records(n);
  char line[kDumpWriteLineMax + 1];
  for (auto _ : state) {
    g_lines.clear();
    for (const FlowRecord& r : recs) g_lines.copy_n(line, format_transaction_line(&r, line, false));
    g_lines.sort();
    size_t total = 0;
    while (const char* s = g_lines.next()) total += static_cast<unsigned char>(s[0]);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  g_lines.release();
  g_tab.release();
}
BENCHMARK(BM_FormatAndSort)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The line formatting alone: the classic form (zero fields left out), the
// v9 form (every field) and the IPv6 line, 1,000,000 records each.
void BM_FormatLines(benchmark::State& state) {
  const size_t n = 1000000;
  const std::vector<FlowRecord> recs = make_records(n);
  std::vector<FlowRecord6> recs6(n);
  for (size_t i = 0; i < n; ++i) {
    FlowRecord6& t = recs6[i];
    const FlowRecord& r = recs[i];
    t.gmt_start = r.gmt_start;
    t.gmt_end = r.gmt_end;
    t.bytecount = r.bytecount;
    t.pktcount = r.pktcount;
    t.flowcount = r.flowcount;
    t.source.b[0] = 0x20;
    t.source.b[15] = static_cast<uint8_t>(i);
    t.dest.b[0] = 0xFE;
    t.dest.b[14] = static_cast<uint8_t>(r.dest >> 8);
    t.sourceport = r.sourceport;
    t.destport = r.destport;
    t.proto = r.proto;
    t.snmpin = r.snmpin;
    t.snmpout = r.snmpout;
  }
  const int form = static_cast<int>(state.range(0));
  char line[kDumpWriteLineMax + 1];
  for (auto _ : state) {
    size_t total = 0;
    if (form == 2) {
      for (const FlowRecord6& t : recs6) total += format_transaction6_line(&t, line);
    } else {
      for (const FlowRecord& r : recs) total += format_transaction_line(&r, line, form == 1);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
// 0: classic, 1: v9, 2: IPv6
BENCHMARK(BM_FormatLines)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The line encoding alone, for comparison with the whole cycle: the same
// lines encoded into /dev/null.
void BM_EncodeOnly(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  prepare(n);
  const std::vector<FlowRecord> recs = make_records(n);
  std::vector<std::string> lines;
  lines.reserve(n);
  char buf[kDumpWriteLineMax + 1];
  for (const FlowRecord& r : recs) lines.emplace_back(buf, format_transaction_line(&r, buf, false));
  FILE* fp = fopen("/dev/null", "w");
  unsigned char enc[kDumpWriteLineMax + 1 + 5];
  for (auto _ : state) {
    scram_state st;
    scram_seed(&st, ClientId{}, -1);
    for (const std::string& l : lines) {
      memcpy(buf, l.data(), l.size());
      fwrite(enc, 1, scram_encode_line(&st, buf, l.size(), enc), fp);
    }
  }
  fclose(fp);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  g_tab.release();
}
BENCHMARK(BM_EncodeOnly)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Accumulation: every record of the batch is a new key (first pass), then
// every record merges into its transaction (second pass).
void BM_SavePacket(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool present = state.range(1) != 0;
  prepare(n);
  const std::vector<FlowRecord> recs = make_records(n);
  for (auto _ : state) {
    state.PauseTiming();
    g_tab.drain([](const FlowRecord&) {});
    if (present)
      for (const FlowRecord& r : recs) save_packet(&r);
    state.ResumeTiming();
    for (const FlowRecord& r : recs) save_packet(&r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  state.SetLabel(present ? "present keys" : "new keys");
  g_tab.release();
}
BENCHMARK(BM_SavePacket)->Args({1000000, 0})->Args({1000000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
