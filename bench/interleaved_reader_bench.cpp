// Decoding dump files side by side in one thread, per path: the serial
// reader (file after file), four files stepped in turn on the scalar units
// (the first interleaved reader, kept as a yardstick), sixteen on the scalar units, and sixteen in AVX2
// vector lanes where the CPU has them. 32 files of 5,000 random lines.
// Prints lines per second of CPU time (per core) as "lines_per_s". Before
// timing, every path's output is checked byte for byte against the serial
// reader's, on these files and on the fuzz corpus; a path that differs
// fails with an error.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "format/interleaved_reader.h"
#include "format/line_codec.h"

namespace {

const ClientId kClient{};
constexpr int kFiles = 32, kLines = 5000;

struct Dir {
  std::string dir;
  std::vector<std::string> paths;
  Dir() {
    char tmpl[] = "/tmp/qx_interleaved_bench_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void add(const std::string& bytes) {
    char name[32];
    snprintf(name, sizeof name, "/pkt_%08zX", 0x6933C340u + paths.size() * 300);
    paths.push_back(dir + name);
    std::ofstream(paths.back(), std::ios::binary) << bytes;
  }
  ~Dir() {
    for (const std::string& p : paths) unlink(p.c_str());
    rmdir(dir.c_str());
  }
};

// Transaction lines as the v9 collector writes them, their fields of random
// width (65 to 110 characters).
struct Files : Dir {
  Files() {
    std::mt19937 gen(29);
    auto rng = [&] { return static_cast<uint32_t>(gen()); };
    char buf[200];
    for (int f = 0; f < kFiles; ++f) {
      std::string out;
      scram_state st;
      scram_seed(&st, kClient, -1);
      std::vector<unsigned char> enc(300);
      auto put = [&](std::string s) {
        out.append(reinterpret_cast<char*>(enc.data()), scram_encode_line(&st, s.data(), s.size(), enc.data()));
      };
      snprintf(buf, sizeof buf, "CR%x%x%x|NL7F000001|\n", rng() >> 1, rng() >> 1, 0x6933C300u + f);
      put(buf);
      for (int i = 0; i < kLines; ++i) {
        snprintf(buf, sizeof buf, "TI%08X|BY%u|PK%u|FL%u|SI%08X|DI%08X|SP%X|DP%X|PR%X|TS%X|DU%X", 0x6933C300u + i % 300,
                 rng() >> (rng() % 24), rng() >> (rng() % 32), 1 + rng() % 9, rng(), rng(), rng() % 65536,
                 rng() % 65536, rng() % 256, rng() % 60, rng() % 4096);
        put(buf);
      }
      add(out);
    }
  }
};

const Files& files() {
  static Files f;
  return f;
}

// 0: serial; otherwise lanes and path.
struct Way {
  size_t lanes;
  ScramLanePath path;
};

std::string read_all(const std::vector<std::string>& paths, const ClientId& client, const Way* way) {
  std::vector<std::string> out(paths.size());
  auto put = [&](size_t f, std::string_view line, int run, uint64_t off) {
    out[f] += std::to_string(run) + " " + std::to_string(off) + " ";
    out[f].append(line);
    out[f] += '\n';
  };
  std::vector<DumpReadResult> r;
  if (way == nullptr) {
    for (size_t f = 0; f < paths.size(); ++f)
      r.push_back(read_dump_file_each(paths[f], client, [&](std::string_view l, int run, uint64_t off) { put(f, l, run, off); },
                                      DumpDamage::skip));
  } else {
    r = read_dump_files_interleaved(paths, client, put, DumpDamage::skip, way->lanes, way->path);
  }
  std::string all;
  for (size_t f = 0; f < paths.size(); ++f) {
    all += out[f] + (r[f].ok ? "ok " : "not ok ") + std::to_string(r[f].runs) + " " + r[f].error + "\n";
    for (const std::string& s : r[f].skipped) all += s + "\n";
  }
  return all;
}

// The fuzz corpus inputs behind their mode byte, as files.
struct Corpus : Dir {
  Corpus() {
    std::vector<std::filesystem::path> in;
    std::filesystem::path dir = std::filesystem::path(QX_SOURCE_DIR) / "fuzz/corpus/dump_reader_fuzz";
    for (const auto& e : std::filesystem::directory_iterator(dir)) in.push_back(e.path());
    std::sort(in.begin(), in.end());
    for (const auto& p : in) {
      std::ifstream s(p, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
      add(bytes.empty() ? bytes : bytes.substr(1));
    }
  }
};

bool identical(const Way& way) {
  static const std::string want = read_all(files().paths, kClient, nullptr);
  static Corpus corpus;
  static const std::string want_corpus = read_all(corpus.paths, ClientId{}, nullptr);
  return read_all(files().paths, kClient, &way) == want &&
         read_all(corpus.paths, ClientId{}, &way) == want_corpus;
}

void report(benchmark::State& state, uint64_t lines) {
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

void BM_Serial(benchmark::State& state) {
  files();
  uint64_t lines = 0;
  for (auto _ : state) {
    uint64_t bytes = 0;
    for (const std::string& p : files().paths)
      read_dump_file_each(p, kClient, [&](std::string_view line, int, uint64_t) { bytes += line.size(); });
    benchmark::DoNotOptimize(bytes);
    lines += kFiles * (kLines + 1);
  }
  report(state, lines);
}

void run_way(benchmark::State& state, Way way) {
  if (!scram_lane_path_runs(way.path)) {
    state.SkipWithError("this CPU does not run the path");
    return;
  }
  if (!identical(way)) {
    state.SkipWithError("output differs from the serial reader's");
    return;
  }
  uint64_t lines = 0;
  for (auto _ : state) {
    uint64_t bytes = 0;
    read_dump_files_interleaved(
        files().paths, kClient, [&](size_t, std::string_view line, int, uint64_t) { bytes += line.size(); },
        DumpDamage::stop, way.lanes, way.path);
    benchmark::DoNotOptimize(bytes);
    lines += kFiles * (kLines + 1);
  }
  report(state, lines);
}

void BM_Scalar4(benchmark::State& state) { run_way(state, {4, ScramLanePath::scalar}); }
void BM_Scalar16(benchmark::State& state) { run_way(state, {16, ScramLanePath::scalar}); }
void BM_Avx2x16(benchmark::State& state) { run_way(state, {16, ScramLanePath::avx2}); }
void BM_Avx2x8(benchmark::State& state) { run_way(state, {8, ScramLanePath::avx2}); }

BENCHMARK(BM_Serial)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scalar4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scalar16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Avx2x8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Avx2x16)->Unit(benchmark::kMillisecond);

}  // namespace
