// Encoding and decoding speed of the scrambled line encoding. A dump writes
// up to a million lines per interval, mostly transaction lines of 60 to 120
// bytes; the figures to watch are lines/s and bytes/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format/dump_reader.h"
#include "format/line_codec.h"

namespace {

// Realistic transaction lines of both collectors, 60 to 120 bytes.
std::vector<std::string> make_lines(size_t n) {
  std::mt19937 gen(7);
  auto rng = [&gen] { return static_cast<unsigned>(gen()); };
  std::vector<std::string> lines;
  lines.reserve(n);
  char buf[256];
  for (size_t i = 0; i < n; ++i) {
    uint32_t t = 1270000000u + static_cast<uint32_t>(i / 1000);
    if (i % 2 == 0) {
      snprintf(buf, sizeof buf, "TI%08X|BY%u|PK%u|FL%u|SI%08X|DI%08X|SP%X|DP%X|PR6|MI%X|MO%X|TS0|DU%X",
               t, rng() % 10000000, rng() % 10000, 1 + rng() % 50, rng(), rng(), rng() % 65536,
               rng() % 65536, rng() % 64, rng() % 64, rng() % 600);
    } else {
      snprintf(buf, sizeof buf,
               "TI%08X|BY%u|PK%u|FL%u|SI%08X|DI%08X|SP%X|DP%X|PR11|NH%8X|MI%X|MO%X|TS0|AS%X|AD%X|DU%X",
               t, rng() % 10000000, rng() % 10000, 1 + rng() % 50, rng(), rng(), rng() % 65536,
               rng() % 65536, rng(), rng() % 64, rng() % 64, rng() % 65536, rng() % 65536,
               rng() % 600);
    }
    lines.emplace_back(buf);
  }
  return lines;
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> l = make_lines(100000);
  return l;
}

// One line at a time into a buffered stream (the copy into a line buffer
// counts too: the encoder permutes in place).
void BM_EncodeLineFwrite(benchmark::State& state) {
  const auto& src = lines();
  FILE* f = fopen("/dev/null", "wb");
  static char iobuf[1 << 16];
  setvbuf(f, iobuf, _IOFBF, sizeof iobuf);
  char buf[1024];
  unsigned char enc[1024 + 5];
  size_t i = 0, bytes = 0;
  scram_state st;
  scram_seed(&st, ClientId{}, -1);
  for (auto _ : state) {
    const std::string& s = src[i];
    memcpy(buf, s.data(), s.size());
    fwrite(enc, 1, scram_encode_line(&st, buf, s.size(), enc), f);
    bytes += s.size();
    if (++i == src.size()) i = 0;
  }
  fclose(f);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel("items = lines");
}
BENCHMARK(BM_EncodeLineFwrite);

// The dump writer's way: a run encoder that keys each line while it
// permutes the next.
void BM_RunEncoder(benchmark::State& state) {
  const auto& src = lines();
  scram_state st;
  const ClientId client{};
  scram_seed(&st, client, -1);
  ScramRunEncoder enc(st);
  unsigned char out[1024 + 5];
  size_t i = 0, bytes = 0, sum = 0;
  for (auto _ : state) {
    const std::string& s = src[i];
    sum += enc.push(s.data(), s.size(), out);
    bytes += s.size();
    if (++i == src.size()) i = 0;
  }
  sum += enc.finish(out);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel("items = lines");
}
BENCHMARK(BM_RunEncoder);

// The two halves of a line's cost, for seeing where the time goes.
void BM_Permute(benchmark::State& state) {
  const auto& src = lines();
  scram_state st;
  const ClientId client{};
  scram_seed(&st, client, -1);
  char buf[1024];
  size_t i = 0;
  for (auto _ : state) {
    const std::string& s = src[i];
    memcpy(buf, s.c_str(), s.size() + 1);
    (void)scram_permute(&st, buf, s.size(), 0);
    benchmark::DoNotOptimize(buf);
    if (++i == src.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Permute);

void BM_KeyStream(benchmark::State& state) {
  scram_state st;
  const ClientId client{};
  scram_seed(&st, client, -1);
  unsigned char buf[100] = {};
  for (auto _ : state) {
    scram_key_block(&st, buf, sizeof buf);
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_KeyStream);

// The reading inverse alone, line by line as qx_dump decodes: length
// prefix, key stream, permutation and transfer.
void BM_DecodeLine(benchmark::State& state) {
  const auto& src = lines();
  const ClientId client{};
  scram_state st;
  scram_seed(&st, client, -1);
  std::vector<unsigned char> file, out(2048);
  for (std::string s : src) {
    size_t n = scram_encode_line(&st, s.data(), s.size(), out.data());
    file.insert(file.end(), out.begin(), out.begin() + static_cast<long>(n));
  }
  scram_seed(&st, client, -1);
  char line[1024];
  size_t pos = 0, i = 0;
  for (auto _ : state) {
    size_t len = 0, used = 0;
    if (scram_decode_line(&st, file.data() + pos, file.size() - pos, sizeof line, line, &len, &used) !=
        ScramDecode::ok) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(line);
    pos += used;
    if (++i == src.size()) {
      i = pos = 0;
      scram_seed(&st, client, -1);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel("items = lines");
}
BENCHMARK(BM_DecodeLine);

// Reading a whole dump of 100000 lines back, with the line grammar checks.
void BM_ReadDump(benchmark::State& state) {
  const auto& src = lines();
  std::vector<unsigned char> file;
  scram_state st;
  const ClientId client{};
  scram_seed(&st, client, -1);
  std::string header = "CR6b8b45674bb2aa48327b23c6|NL0A000001|\n";
  std::vector<unsigned char> out(2048);
  auto put = [&](std::string s) {
    size_t n = scram_encode_line(&st, s.data(), s.size(), out.data());
    file.insert(file.end(), out.begin(), out.begin() + static_cast<long>(n));
  };
  put(header);
  for (const std::string& s : src) put(s);
  for (auto _ : state) {
    DumpReadResult r = read_dump_bytes(file.data(), file.size(), "bench", client);
    if (!r.ok) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r.lines.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size() + 1));
  state.SetLabel("items = lines");
}
BENCHMARK(BM_ReadDump)->Unit(benchmark::kMillisecond);

}  // namespace
