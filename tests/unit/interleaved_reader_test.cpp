// Several dump files read side by side in one thread give, file by file,
// exactly what the serial reader gives: the same lines, runs and offsets and
// the same result, for plain files, files of several runs, and files that
// are damaged, cut short, empty or missing.
#include "format/interleaved_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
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

TEST(InterleavedReader, EveryFileReadsAsTheSerialReaderReadsIt) {
  char tmpl[] = "/tmp/qx_interleaved_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::vector<std::string> paths;
  auto add = [&](const std::string& name, const std::string& bytes) {
    paths.push_back(dir + "/" + name);
    std::ofstream(paths.back(), std::ios::binary) << bytes;
  };
  const std::string plain = encode({run_lines(1, 300)});
  add("pkt_6933C340", plain);
  add("pkt_6933C37C", encode({run_lines(2, 40), run_lines(3, 120), run_lines(4, 5)}));
  std::string damaged = encode({run_lines(5, 200), run_lines(6, 30)});
  damaged[damaged.size() / 3] ^= 0x40;
  add("pkt_6933C3B8", damaged);
  add("pkt_6933C3F4", plain.substr(0, plain.size() - 7));    // cut in the last line
  add("pkt_6933C430", encode({run_lines(7, 0)}));             // a header alone
  add("pkt_6933C46C", "");                                     // an empty final log
  add("pkt_6933C4A8", encode({run_lines(8, 250)}));
  add("pkt_6933C4E4", "not a dump file at all, just text\n");
  paths.push_back(dir + "/pkt_6933C520");                      // missing
  add("pkt_6933C55C", encode({run_lines(9, 1)}));

  for (DumpDamage damage : {DumpDamage::stop, DumpDamage::skip}) {
    std::vector<Got> want(paths.size());
    for (size_t f = 0; f < paths.size(); ++f)
      want[f].result = read_dump_file_each(
          paths[f], kClient,
          [&](std::string_view line, int run, uint64_t off) { want[f].lines.push_back(entry(line, run, off)); },
          damage);
    ASSERT_EQ(want[0].lines.size(), 301u);
    ASSERT_FALSE(want[2].result.ok);
    for (size_t lanes : {1, 2, 3, 4}) {
      SCOPED_TRACE("lanes " + std::to_string(lanes) + (damage == DumpDamage::skip ? ", skip" : ", stop"));
      std::vector<Got> got(paths.size());
      std::vector<DumpReadResult> results = read_dump_files_interleaved(
          paths, kClient,
          [&](size_t f, std::string_view line, int run, uint64_t off) { got[f].lines.push_back(entry(line, run, off)); },
          damage, lanes);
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
  for (const std::string& p : paths) unlink(p.c_str());
  rmdir(dir.c_str());
}

// The bodies of several lines decoded together come out as one at a time,
// also for lines off the usual text path (a long one, a non-ASCII one).
TEST(InterleavedReader, BodiesDecodedTogetherMatchOneAtATime) {
  std::vector<std::string> texts = {"TI1|BY2", std::string(1500, 'x') + "\n", "\xC3\xA9\xC3\xA9 non-ASCII |\n",
                                    "CR1|\n"};
  scram_state enc[4], dec_one[4], dec_all[4];
  std::vector<std::string> coded(4);
  for (size_t i = 0; i < 4; ++i) {
    ClientId client{{static_cast<uint32_t>(i), 1, 2, 3}};
    scram_seed(&enc[i], client, -1);
    dec_one[i] = dec_all[i] = enc[i];
    for (int round = 0; round < 3; ++round) {
      std::string s = texts[i];
      std::vector<unsigned char> out(s.size() + 5);
      size_t n = scram_encode_line(&enc[i], s.data(), s.size(), out.data());
      coded[i].append(reinterpret_cast<char*>(out.data()), n);
    }
  }
  // three lines of each, decoded line by line together
  std::vector<size_t> pos(4, 0);
  for (int round = 0; round < 3; ++round) {
    scram_state* st[4];
    char* body[4];
    size_t len[4];
    std::vector<std::string> bodies(4);
    for (size_t i = 0; i < 4; ++i) {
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
    scram_decode_bodies(st, body, len, 4);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(bodies[i], texts[i]) << i;
      EXPECT_EQ(memcmp(&dec_all[i], &dec_one[i], sizeof(scram_state)), 0) << i;
    }
  }
}

}  // namespace
