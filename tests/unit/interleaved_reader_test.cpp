// Several dump files read side by side in one thread give, file by file,
// exactly what the serial reader gives: the same lines, runs and offsets and
// the same result, for plain files, files of several runs, and files that
// are damaged, cut short, empty or missing.
#include "format/interleaved_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <random>
#include <fstream>
#include <string>
#include <vector>

#include "format/line_codec.h"

namespace {

const ClientId kClient{{0x1A2B3C4D, 0, 0, 7}};

std::vector<std::string> run_lines(uint32_t salt, int n) {
  char buf[200];
  std::vector<std::string> lines;
  snprintf(buf, sizeof buf, "CR%x%x%x|NL7F000001|\n", 0x1234567u + salt, 0x6933C300u + salt, 0x7654321u);
  lines.push_back(buf);
  for (int i = 0; i < n; ++i) {
    uint32_t k = salt * 7919 + static_cast<uint32_t>(i);
    snprintf(buf, sizeof buf, "TI%08X|BY%u|PK%u|FL1|SI%08X|DI%08X|SP%X|DP%X|PR%X|TS0|DU%X", 0x6933C300u + i,
             k % 100000, 1 + k % 9, 0x0A000000u + k * 13, 0xC0A80000u + k % 300, k % 65536, 53u + k % 3,
             k % 2 ? 6u : 17u, k % 1000);
    lines.push_back(buf);
  }
  return lines;
}

std::string encode(const std::vector<std::vector<std::string>>& runs) {
  std::string out;
  for (const auto& run : runs) {
    scram_state st;
    scram_seed(&st, kClient, -1);
    for (std::string s : run) {
      std::vector<unsigned char> enc(s.size() + 5);
      size_t n = scram_encode_line(&st, s.data(), s.size(), enc.data());
      out.append(reinterpret_cast<char*>(enc.data()), n);
    }
  }
  return out;
}

struct Got {
  std::vector<std::string> lines;  // "run offset text"
  DumpReadResult result;
};

std::string entry(std::string_view line, int run, uint64_t offset) {
  return std::to_string(run) + " " + std::to_string(offset) + " " + std::string(line);
}

// Random transaction lines of every field width the writers use, now and
// then an exporter line or one above 1024 bytes (long counters), which the
// vector lanes leave to the serial decoder.
std::vector<std::string> random_run(std::mt19937& gen, int n) {
  auto rng = [&] { return static_cast<uint32_t>(gen()); };
  auto num = [&](uint32_t below) { return rng() % below; };
  char buf[200];
  snprintf(buf, sizeof buf, "CR%x%x%x|NL7F000001|\n", num(1u << 31), num(1u << 31), num(1u << 31));
  std::vector<std::string> lines{buf};
  for (int i = 0; i < n; ++i) {
    if (num(40) == 0) {
      snprintf(buf, sizeof buf, "EG%u|VE9|RC%u|DL0|CL1|OO0|OM0|SQ%u|EQ%u|ST1|CT30|DI1", num(100), num(1000), rng(),
               rng());
      lines.push_back(buf);
      continue;
    }
    std::string by = std::to_string(rng() >> num(32));
    if (num(60) == 0) by = std::string(1100, '7');
    snprintf(buf, sizeof buf, "|PK%u|FL%u|SI%08X|DI%08X|SP%X|DP%X|PR%X|TS%X|DU%X", rng() >> num(32), 1 + num(9), rng(),
             rng(), num(65536), num(65536), num(256), num(60), num(4096));
    char ti[16];
    snprintf(ti, sizeof ti, "TI%08X|BY", 0x6933C300u + num(300));
    lines.push_back(ti + by + buf);
  }
  return lines;
}

// Every path reads each file as the serial reader reads it, with each lane
// count given.
void expect_as_serial(const std::vector<std::string>& paths, const ClientId& client,
                      std::initializer_list<size_t> lane_counts) {
  for (DumpDamage damage : {DumpDamage::stop, DumpDamage::skip}) {
    std::vector<Got> want(paths.size());
    for (size_t f = 0; f < paths.size(); ++f)
      want[f].result = read_dump_file_each(
          paths[f], client,
          [&](std::string_view line, int run, uint64_t off) { want[f].lines.push_back(entry(line, run, off)); },
          damage);
    for (ScramLanePath path : {ScramLanePath::scalar, ScramLanePath::avx2}) {
      if (!scram_lane_path_runs(path)) continue;
      for (size_t lanes : lane_counts) {
        SCOPED_TRACE(std::string(scram_lane_path_name(path)) + ", lanes " + std::to_string(lanes) +
                     (damage == DumpDamage::skip ? ", skip" : ", stop"));
        std::vector<Got> got(paths.size());
        std::vector<DumpReadResult> results = read_dump_files_interleaved(
            paths, client,
            [&](size_t f, std::string_view line, int run, uint64_t off) {
              got[f].lines.push_back(entry(line, run, off));
            },
            damage, lanes, path);
        ASSERT_EQ(results.size(), paths.size());
        for (size_t f = 0; f < paths.size(); ++f) {
          SCOPED_TRACE(paths[f]);
          EXPECT_EQ(got[f].lines, want[f].lines);
          const DumpReadResult& a = results[f];
          const DumpReadResult& b = want[f].result;
          EXPECT_EQ(a.ok, b.ok);
          EXPECT_EQ(a.runs, b.runs);
          EXPECT_EQ(a.error, b.error);
          EXPECT_EQ(a.error_offset, b.error_offset);
          EXPECT_EQ(a.skipped, b.skipped);
          EXPECT_EQ(a.skipped_bytes, b.skipped_bytes);
        }
      }
    }
  }
}

struct TempDir {
  std::string dir;
  std::vector<std::string> paths;
  TempDir() {
    char tmpl[] = "/tmp/qx_interleaved_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void add(const std::string& name, const std::string& bytes) {
    paths.push_back(dir + "/" + name);
    std::ofstream(paths.back(), std::ios::binary) << bytes;
  }
  ~TempDir() {
    for (const std::string& p : paths) unlink(p.c_str());
    rmdir(dir.c_str());
  }
};

TEST(InterleavedReader, EveryFileReadsAsTheSerialReaderReadsIt) {
  TempDir t;
  const std::string plain = encode({run_lines(1, 300)});
  t.add("pkt_6933C340", plain);
  t.add("pkt_6933C37C", encode({run_lines(2, 40), run_lines(3, 120), run_lines(4, 5)}));
  std::string damaged = encode({run_lines(5, 200), run_lines(6, 30)});
  damaged[damaged.size() / 3] ^= 0x40;
  t.add("pkt_6933C3B8", damaged);
  t.add("pkt_6933C3F4", plain.substr(0, plain.size() - 7));    // cut in the last line
  t.add("pkt_6933C430", encode({run_lines(7, 0)}));             // a header alone
  t.add("pkt_6933C46C", "");                                     // an empty final log
  t.add("pkt_6933C4A8", encode({run_lines(8, 250)}));
  t.add("pkt_6933C4E4", "not a dump file at all, just text\n");
  t.paths.push_back(t.dir + "/pkt_6933C520");                    // missing
  t.add("pkt_6933C55C", encode({run_lines(9, 1)}));
  // Random lines of uneven lengths in more files than lanes, some damaged
  // late (after the lanes have read well into them).
  std::mt19937 rng(29);
  for (int f = 0; f < 14; ++f) {
    std::string bytes = encode({random_run(rng, 20 + f * 3)});
    if (f % 5 == 4) bytes[bytes.size() - bytes.size() / 4] ^= 0x11;
    if (f % 7 == 6) bytes += encode({random_run(rng, 9)});
    char name[32];
    snprintf(name, sizeof name, "pkt_6934%04X", f);
    t.add(name, bytes);
  }
  // one file at a time; part of a scalar chunk; one vector group full and
  // one nearly idle; all lanes
  expect_as_serial(t.paths, kClient, {1, 3, 9, 16});
}

// The fuzzer's inputs (behind their mode byte) as files: garbage, damaged
// and whole runs of the all-zero client.
TEST(InterleavedReader, FuzzCorpusReadsAsTheSerialReaderReadsIt) {
  TempDir t;
  std::vector<std::filesystem::path> inputs;
  const std::filesystem::path corpus =
      std::filesystem::path(QX_TEST_DATA_DIR).parent_path().parent_path() / "fuzz/corpus/dump_reader_fuzz";
  for (const auto& e : std::filesystem::directory_iterator(corpus))
    inputs.push_back(e.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_GT(inputs.size(), 20u);
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::ifstream in(inputs[i], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char name[32];
    snprintf(name, sizeof name, "pkt_6935%04zX", i);
    t.add(name, bytes.empty() ? bytes : bytes.substr(1));
  }
  expect_as_serial(t.paths, ClientId{}, {kScramLanes});
}

// The bodies of up to 16 lines decoded together come out as one at a time,
// also for lines off the usual text path (a long one, a non-ASCII one, one
// of line feeds only) and the longest on it, on every path this CPU runs.
TEST(InterleavedReader, BodiesDecodedTogetherMatchOneAtATime) {
  std::vector<std::string> texts = {"TI1|BY2", std::string(1500, 'x') + "\n", "\xC3\xA9\xC3\xA9 non-ASCII |\n",
                                    "CR1|\n", "\n\r\n", std::string(1024, 'y'), std::string(333, 'z')};
  std::mt19937 rng(7);
  while (texts.size() < kScramLanes) texts.push_back(random_run(rng, 1)[1]);
  for (ScramLanePath path : {ScramLanePath::scalar, ScramLanePath::avx2}) {
    if (!scram_lane_path_runs(path)) continue;
    ScramBodyLanes together(path);
    ASSERT_EQ(together.path(), path);
    for (size_t n : {size_t{1}, size_t{5}, size_t{8}, size_t{9}, kScramLanes}) {
      SCOPED_TRACE(std::string(scram_lane_path_name(path)) + ", " + std::to_string(n) + " lines");
      std::vector<scram_state> enc(n), dec_one(n), dec_all(n);
      std::vector<std::string> coded(n);
      for (size_t i = 0; i < n; ++i) {
        ClientId client{{static_cast<uint32_t>(i), 1, 2, 3}};
        scram_seed(&enc[i], client, -1);
        dec_one[i] = dec_all[i] = enc[i];
        for (int round = 0; round < 3; ++round) {
          std::string s = texts[i];
          std::vector<unsigned char> out(s.size() + 5);
          size_t k = scram_encode_line(&enc[i], s.data(), s.size(), out.data());
          coded[i].append(reinterpret_cast<char*>(out.data()), k);
        }
      }
      // three lines of each, decoded line by line together
      std::vector<size_t> pos(n, 0);
      for (int round = 0; round < 3; ++round) {
        scram_state* st[kScramLanes];
        char* body[kScramLanes];
        size_t len[kScramLanes];
        std::vector<std::string> bodies(n);
        for (size_t i = 0; i < n; ++i) {
          std::string one(texts[i].size(), '\0');
          size_t l = 0, used = 0;
          ASSERT_EQ(scram_decode_line(&dec_one[i], reinterpret_cast<const unsigned char*>(coded[i].data()) + pos[i],
                                      coded[i].size() - pos[i], 65535, one.data(), &l, &used),
                    ScramDecode::ok);
          ASSERT_EQ(one, texts[i]);
          // the same body, its prefix keyed off first
          for (size_t k = 0; k < used - l; ++k) scram_key_byte(&dec_all[i]);
          bodies[i] = coded[i].substr(pos[i] + used - l, l);
          pos[i] += used;
          st[i] = &dec_all[i];
          body[i] = bodies[i].data();
          len[i] = l;
        }
        together.decode(st, body, len, n);
        for (size_t i = 0; i < n; ++i) {
          EXPECT_EQ(bodies[i], texts[i]) << i;
          EXPECT_EQ(memcmp(&dec_all[i], &dec_one[i], sizeof(scram_state)), 0) << i;
        }
      }
    }
  }
}

}  // namespace
