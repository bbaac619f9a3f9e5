// Decoding dump files side by side in one thread: 8 files of 20,000
// transaction lines each, read with 1, 2 and 4 lanes (1 is the serial
// chain, one file after another). Prints ns per line as the counter
// "ns_per_line".
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "format/interleaved_reader.h"
#include "format/line_codec.h"

namespace {

const ClientId kClient{};
constexpr int kFiles = 8, kLines = 20000;

struct Files {
  std::string dir;
  std::vector<std::string> paths;
  Files() {
    char tmpl[] = "/tmp/qx_interleaved_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    char buf[200];
    for (int f = 0; f < kFiles; ++f) {
      std::string out;
      scram_state st;
      scram_seed(&st, kClient, -1);
      std::vector<unsigned char> enc(300);
      auto put = [&](std::string s) { out.append(reinterpret_cast<char*>(enc.data()), scram_encode_line(&st, s.data(), s.size(), enc.data())); };
      snprintf(buf, sizeof buf, "CR%x%x%x|NL7F000001|\n", 0x1234567u + f, 0x6933C300u, 0x7654321u);
      put(buf);
      for (int i = 0; i < kLines; ++i) {
        uint32_t k = static_cast<uint32_t>(f * kLines + i) * 2654435761u;
        snprintf(buf, sizeof buf, "TI%08X|BY%u|PK%u|FL1|SI%08X|DI%08X|SP%X|DP%X|PR6|TS0|DU%X", 0x6933C300u + i % 60,
                 k % 150000, 1 + k % 100, 0x0A000000u + k % 65536, 0xC0A80000u + (k >> 16) % 65536,
                 1024 + k % 60000, 443u, k % 300);
        put(buf);
      }
      snprintf(buf, sizeof buf, "/pkt_%08X", 0x6933C340u + static_cast<uint32_t>(f) * 60);
      paths.push_back(dir + buf);
      std::ofstream(paths.back(), std::ios::binary) << out;
    }
  }
  ~Files() {
    for (const std::string& p : paths) unlink(p.c_str());
    rmdir(dir.c_str());
  }
};

void BM_ReadFilesInterleaved(benchmark::State& state) {
  static Files files;
  const size_t lanes = static_cast<size_t>(state.range(0));
  uint64_t lines = 0;
  for (auto _ : state) {
    uint64_t bytes = 0;
    read_dump_files_interleaved(files.paths, kClient,
                                [&](size_t, std::string_view line, int, uint64_t) { bytes += line.size(); },
                                DumpDamage::stop, lanes);
    benchmark::DoNotOptimize(bytes);
    lines += kFiles * (kLines + 1);
  }
  state.counters["ns_per_line"] = benchmark::Counter(
      static_cast<double>(lines) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadFilesInterleaved)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// The serial reader, file after file, for comparison.
void BM_ReadFilesSerial(benchmark::State& state) {
  static Files files;
  uint64_t lines = 0;
  for (auto _ : state) {
    uint64_t bytes = 0;
    for (const std::string& p : files.paths)
      read_dump_file_each(p, kClient, [&](std::string_view line, int, uint64_t) { bytes += line.size(); });
    benchmark::DoNotOptimize(bytes);
    lines += kFiles * (kLines + 1);
  }
  state.counters["ns_per_line"] = benchmark::Counter(
      static_cast<double>(lines) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadFilesSerial)->Unit(benchmark::kMillisecond);

}  // namespace
