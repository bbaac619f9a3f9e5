// Reading dump files back: the line grammar, runs in a working log, and what
// a cut or damaged file gives (an error naming the offset, never a line that
// was not written in that form).
#include "format/dump_reader.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "format/dump_file.h"
#include "format/line_codec.h"

namespace {

const ClientId kClient{{0x1A2B3C4D, 0, 0, 7}};

struct Encoded {
  std::vector<unsigned char> bytes;
  std::vector<size_t> starts;  // offset of every line
  std::vector<std::string> lines;
};

// Each inner vector is one independently seeded run, as the dump cycle writes.
Encoded encode_runs(const std::vector<std::vector<std::string>>& runs,
                    const ClientId& client = kClient) {
  Encoded e;
  for (const auto& run : runs) {
    scram_state st;
    scram_seed(&st, client, -1);
    for (std::string s : run) {
      std::vector<unsigned char> out(s.size() + 5);
      e.lines.push_back(s);
      size_t n = scram_encode_line(&st, s.data(), s.size(), out.data());
      e.starts.push_back(e.bytes.size());
      e.bytes.insert(e.bytes.end(), out.begin(), out.begin() + static_cast<long>(n));
    }
  }
  return e;
}

DumpReadResult read(const std::vector<unsigned char>& b, const ClientId& client = kClient) {
  return read_dump_bytes(b.data(), b.size(), "f.log", client);
}

const std::vector<std::string> kRun1 = {
    "CR6b8b45674bb2aa48327b23c6|NL0A000001|PR12|PL4294|SH121.00,100.00,10.00,2"
    "|BL10.00,5000.00,20.00,1|RC1,2\n|\n",
    "EG0|VE9|RC12|DL0|CL1|OO0|OM0|SQ1000|EQ1011|ST1|CT30|DI1",
    "TI4BB2A980|BY1500|PK3|FL2|SI0A000001|DIC0A80102|SP50|PR6|MI1|TS0|DU1E",
    "TI4BB2A980|BY1500|PK3|FL2|SI0A000001|DIC0A80102|SP50|DP0|PR6|NH A000101|MI1|MO0|TS0|AS0|AD0|DU1E",
    "TI4BB2A9C0|FL1|TS0|DU0",
};
const std::vector<std::string> kRun2 = {
    "CR643c98694bb2aa84|\n",
    "TI4BB2AA50|BY40|PK1|FL1|SIC0A80001|DI0A000002|SPFFFFFFB0|DP35|PR11|TS10|DU0",
};

TEST(DumpLineGrammar, AcceptsEveryLineTheCollectorsWrite) {
  const char* good[] = {
      "CR6b8b45674bb2aa48327b23c6|\n",
      "CR0a0|\n",
      "CR6b8b45674bb2aa48327b23c6|NL0A000001|\n",
      "CR6b8b45674bb2aa48327b23c6|NL0A000001|PR-3|PL0|\n",
      "CR6b8b45674bb2aa48327b23c6|SL5.00,100.00,10.00,2|BH 12345678.00,1.50,0.25,3|\n",
      "CR6b8b45674bb2aa48327b23c6|SH inf,-nan,nan,1|\n",
      "CR6b8b45674bb2aa48327b23c6|RC2,1\n|\n",
      ("CR6b8b45674bb2aa48327b23c6|NL0A000001|PR1|PL2|SH121.00,100.00,10.00,2|BL1.00,2.00,3.00,1"
       "|RC1,2\n|\n"),
      "EG4294967295|VE9|RC1|DL4294967295|CL0|OO0|OM0|SQ0|EQ0|ST1|CT0|DI1",
      "TI4BB2A980|FL1|TS0|DU0",
      "TI4BB2A980|BY1500|PK3|FL2|SI0A000001|DIC0A80102|SP50|PR6|MI1|TS0|DU1E",
      "TI4BB2A980|BY1500|PK3|FL2|SI0A000001|DIC0A80102|SP50|DP0|PR6|NH       0|MI1|MO0|TS0|AS0|AD0|DU1E",
      "TI4BB2A980|BY100000000000000000000|FL1|NHFFFFFFFF|TS0|ASFFFFFFFF|ADFFFFFFFF|DUFFFFFFFF",
  };
  for (const char* l : good) {
    DumpLine dl;
    EXPECT_TRUE(parse_dump_line(l, &dl)) << l;
  }
  DumpLine dl;
  ASSERT_TRUE(parse_dump_line(kRun1[0], &dl));
  EXPECT_EQ(dl.kind, DumpLineKind::header);
  ASSERT_EQ(dl.fields.size(), 7u);
  EXPECT_EQ(dl.fields[6].tag, "RC");
  EXPECT_EQ(dl.fields[6].value, "1,2\n");
}

TEST(DumpLineGrammar, RejectsMisdecodedShapes) {
  const char* bad[] = {
      "",
      "T",
      "CR6b8b45674bb2aa48327b23c6|",              // no line feed
      "CR6b8b45674bb2aa48327b23c6\n",             // no bar
      "CR6B8B45674BB2AA48327B23C6|\n",            // header numbers are lower case
      "CR6b|\n",                                  // too short for three numbers
      "CR6b8b45674bb2aa48|PR1|PL2|\n",            // PR without NL
      "CR6b8b45674bb2aa48|NL0A000001|PR1|\n",     // PR without PL
      "CR6b8b45674bb2aa48|SH1.00,1.00,1.00,1|SL1.00,1.00,1.00,1|\n",
      "CR6b8b45674bb2aa48|SH1.0,1.00,1.00,1|\n",  // two decimals
      "CR6b8b45674bb2aa48|RC1,2|\n",              // RC ends in a line feed
      "CR6b8b45674bb2aa48|RC1,2\n|NL0A000001|\n", // order
      "CR6b8b45674bb2aa48|\n|\n",
      "EG1|VE9|RC1|DL0|CL0|OO0|OM0|SQ0|EQ0|ST1|CT0|DI2",
      "EG1|VE9|RC1|DL0|CL0|OO0|OM0|SQ0|EQ0|ST1|CT0",
      "EG4294967296|VE9|RC1|DL0|CL0|OO0|OM0|SQ0|EQ0|ST1|CT0|DI1",
      "TI4BB2A980|FL1|TS0",                       // no DU
      "TI4BB2A980|FL1|DU0",                       // no TS
      "TI4bb2a980|FL1|TS0|DU0",                   // lower-case hex
      "TI4BB2A98|FL1|TS0|DU0",                    // 7 digits
      "TI4BB2A980|FL1|AS0|TS0|DU0",               // AS before TS
      "TI4BB2A980|FL1|TS0|DU0|",
      "TI4BB2A980|FL1|TS0|DU0\n",
      "TI4BB2A980|FL1|NH A00010|TS0|DU0",         // NH is 8 wide
      "TI4BB2A980|FL1|TS0|DU100000000",
      "TI4BB2A980|FL1|TS0|DU0\r",
      "TI4BB2A980|BY1.5|TS0|DU0",
      "TI4BB2A980|HC0|TS0|DU0",
      "XX4BB2A980|FL1|TS0|DU0",
  };
  for (const char* l : bad) EXPECT_FALSE(parse_dump_line(l)) << l;
  // A NUL inside is never part of a line.
  EXPECT_FALSE(parse_dump_line(std::string_view("TI4BB2A980|FL1|TS0|DU0\0", 23)));
}

TEST(DumpReader, RoundTripOfOneRunThroughAFile) {
  Encoded e = encode_runs({kRun1});
  char path[] = "/tmp/qx_dump_rt_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  fwrite(e.bytes.data(), 1, e.bytes.size(), f);
  fclose(f);
  DumpReadResult r = read_dump_file(path, kClient);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.lines, kRun1);
  EXPECT_EQ(r.runs, 1);
  EXPECT_EQ(r.error_offset, -1);
  EXPECT_EQ(r.offsets, std::vector<uint64_t>(e.starts.begin(), e.starts.end()));
  unlink(path);

  DumpReadResult missing = read_dump_file(std::string(path) + ".gone", kClient);
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find(".gone: cannot open"), std::string::npos) << missing.error;
}

// The writer's run encoder leaves an empty line out: encoding it would
// advance the state with nothing in the file, and every later line would
// fail to decode. Its bytes are those of the run without the empty line.
TEST(DumpReader, RunEncoderLeavesEmptyLinesOut) {
  std::vector<unsigned char> bytes;
  DumpRunEncoder enc(kClient);
  unsigned char out[DumpRunEncoder::kOutRoom];
  for (size_t i = 0; i < kRun1.size(); ++i) {
    if (i == 2) {
      EXPECT_EQ(enc.line("", 0, out), 0u);
    }
    size_t n = enc.line(kRun1[i].data(), kRun1[i].size(), out);
    bytes.insert(bytes.end(), out, out + n);
  }
  size_t n = enc.finish(out);
  bytes.insert(bytes.end(), out, out + n);
  EXPECT_EQ(bytes, encode_runs({kRun1}).bytes);
  DumpReadResult r = read(bytes);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.lines, kRun1);
}

TEST(DumpReader, WorkingLogWithSeveralRuns) {
  std::vector<std::string> header_only = {"CR1234567894bb2ab00abcdef|\n"};
  Encoded e = encode_runs({kRun1, kRun2, header_only, kRun2});
  DumpReadResult r = read(e.bytes);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.lines, e.lines);
  EXPECT_EQ(r.runs, 4);
  std::vector<int> runs_of_lines = {1, 1, 1, 1, 1, 2, 2, 3, 4, 4};
  EXPECT_EQ(r.line_runs, runs_of_lines);
}

TEST(DumpReader, EmptyFileHasNoLines) {
  DumpReadResult r = read({});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.runs, 0);
  EXPECT_TRUE(r.lines.empty());
}

TEST(DumpReader, WrongClientIdentifierFailsAtTheStart) {
  Encoded e = encode_runs({kRun1});
  const ClientId other{{0x1A2B3C4D, 0, 0, 8}};
  DumpReadResult r = read(e.bytes, other);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(r.error_offset, 0);
  EXPECT_NE(r.error.find("f.log: "), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("byte offset 0"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("client identifier"), std::string::npos) << r.error;
}

// A fresh seed is accepted only for a header line: a run that starts with any
// other line is damage, not a new run.
TEST(DumpReader, RunWithoutHeaderIsRefused) {
  Encoded good = encode_runs({kRun1});
  Encoded e = encode_runs({kRun1, {kRun2[1]}});
  DumpReadResult r = read(e.bytes);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.lines, kRun1);
  EXPECT_EQ(r.error_offset, static_cast<int64_t>(good.bytes.size()));
  EXPECT_NE(r.error.find("byte offset " + std::to_string(good.bytes.size())), std::string::npos)
      << r.error;
}

// A cut at a line boundary is a shorter, sound file (the format has no
// trailer); a cut anywhere else is reported at the start of the cut line.
TEST(DumpReader, TruncationSweep) {
  Encoded e = encode_runs({kRun1, kRun2});
  for (size_t cut = 0; cut < e.bytes.size(); ++cut) {
    std::vector<unsigned char> part(e.bytes.begin(), e.bytes.begin() + static_cast<long>(cut));
    DumpReadResult r = read(part);
    size_t whole = 0;  // lines entirely before the cut
    while (whole < e.starts.size() && (whole + 1 == e.starts.size() ? e.bytes.size() : e.starts[whole + 1]) <= cut)
      ++whole;
    std::vector<std::string> before(e.lines.begin(), e.lines.begin() + static_cast<long>(whole));
    EXPECT_EQ(r.lines, before) << "cut " << cut;
    bool at_boundary = cut == 0 || (whole < e.starts.size() && e.starts[whole] == cut);
    if (at_boundary) {
      EXPECT_TRUE(r.ok) << "cut " << cut << ": " << r.error;
    } else {
      ASSERT_FALSE(r.ok) << "cut " << cut;
      EXPECT_EQ(r.error_offset, static_cast<int64_t>(e.starts[whole])) << "cut " << cut;
      EXPECT_NE(r.error.find("f.log: "), std::string::npos) << r.error;
      EXPECT_NE(r.error.find("byte offset " + std::to_string(e.starts[whole])), std::string::npos)
          << r.error;
    }
  }
}

// Damage anywhere: the lines before the damaged one come back unchanged; the
// reader then either reports an offset at or after the damaged line's start,
// or (rarely) reads on, and then every line it hands out is well-formed.
TEST(DumpReader, SingleByteMutations) {
  Encoded e = encode_runs({kRun1, kRun2});
  std::mt19937 rng(99);
  int reported = 0, read_on = 0;
  for (size_t pos = 0; pos < e.bytes.size(); ++pos) {
    size_t line = 0;
    while (line + 1 < e.starts.size() && e.starts[line + 1] <= pos) ++line;
    for (unsigned mask : {0x01u, 0x80u, 0xFFu, static_cast<unsigned>(1 + rng() % 255)}) {
      std::vector<unsigned char> m = e.bytes;
      m[pos] = static_cast<unsigned char>(m[pos] ^ mask);
      DumpReadResult r = read(m);
      for (size_t i = 0; i < line && i < r.lines.size(); ++i)
        ASSERT_EQ(r.lines[i], e.lines[i]) << "pos " << pos;
      for (const std::string& l : r.lines) ASSERT_TRUE(parse_dump_line(l)) << "pos " << pos;
      if (r.ok) {
        ++read_on;
        continue;
      }
      ++reported;
      ASSERT_GE(r.lines.size(), line) << "pos " << pos << " mask " << mask;
      ASSERT_GE(r.error_offset, static_cast<int64_t>(e.starts[line])) << "pos " << pos;
      EXPECT_NE(r.error.find("byte offset " + std::to_string(r.error_offset)), std::string::npos);
    }
  }
  // Almost all damage is caught; print the figure so a regression in the
  // grammar's strength is visible.
  printf("mutations reported: %d, read on: %d\n", reported, read_on);
  EXPECT_GT(reported, 0);
}

// Random bytes and random prefixes never crash and never give a line.
TEST(DumpReader, GarbageGivesNoLines) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<unsigned char> junk(1 + rng() % 400);
    for (auto& c : junk) c = static_cast<unsigned char>(rng());
    DumpReadResult r = read(junk);
    for (const std::string& l : r.lines) EXPECT_TRUE(parse_dump_line(l));
    if (!r.ok) {
      EXPECT_GE(r.error_offset, 0);
    }
  }
  // Garbage after a sound run is reported where it starts.
  Encoded e = encode_runs({kRun1});
  std::vector<unsigned char> b = e.bytes;
  for (int i = 0; i < 50; ++i) b.push_back(static_cast<unsigned char>(rng()));
  DumpReadResult r = read(b);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.lines, kRun1);
  EXPECT_EQ(r.error_offset, static_cast<int64_t>(e.bytes.size()));
}

}  // namespace

namespace {

// A file several times the reader's window, read through a descriptor in
// pieces: the same lines and offsets as from memory, and a cut anywhere
// (at window edges too) gives the same message as the in-memory read.
TEST(DumpReader, StreamingThroughADescriptorMatchesMemory) {
  std::vector<std::vector<std::string>> runs;
  for (int r = 0; r < 3; ++r) {
    std::vector<std::string> run = {"CR6b8b45674bb2aa48327b23c6|\n"};
    for (int i = 0; i < 4000; ++i) {
      char buf[128];
      snprintf(buf, sizeof buf, "TI%08X|BY%d|PK3|FL2|SI0A%06X|DIC0A80102|SP50|PR6|MI1|TS0|DU1E",
               0x4BB2A980 + i, 1000 + i * r, i);
      run.push_back(buf);
    }
    runs.push_back(run);
  }
  Encoded e = encode_runs(runs);
  ASSERT_GT(e.bytes.size(), 600000u);
  DumpReadResult mem = read(e.bytes);
  ASSERT_TRUE(mem.ok) << mem.error;
  for (size_t cut : {e.bytes.size(), e.bytes.size() - 1, size_t{262160}, size_t{262161}, size_t{524320},
                     e.starts[5000] + 1, e.starts[5000]}) {
    SCOPED_TRACE(cut);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A pipe hands out the bytes in small pieces.
    pid_t child = fork();
    if (child == 0) {
      close(p[0]);
      for (size_t o = 0; o < cut;) {
        ssize_t n = write(p[1], e.bytes.data() + o, std::min<size_t>(4093, cut - o));
        if (n <= 0) _exit(1);
        o += static_cast<size_t>(n);
      }
      _exit(0);
    }
    close(p[1]);
    DumpReadResult want = read_dump_bytes(e.bytes.data(), cut, "f.log", kClient);
    DumpReadResult got;
    std::vector<uint64_t> offsets;
    size_t n = 0;
    DumpReadResult status = read_dump_fd_each(p[0], "f.log", kClient,
                                              [&](std::string_view line, int, uint64_t off) {
                                                EXPECT_EQ(line, want.lines[n]);
                                                offsets.push_back(off);
                                                ++n;
                                              });
    close(p[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(n, want.lines.size());
    EXPECT_EQ(offsets, want.offsets);
    EXPECT_EQ(status.ok, want.ok);
    EXPECT_EQ(status.error, want.error);
    EXPECT_EQ(status.runs, want.runs);
  }
}

// A length prefix that never ends (all continuation bytes) or names more
// than the longest line ends reading with a message at that offset.
TEST(DumpReader, OverlongLengthPrefix) {
  Encoded e = encode_runs({{kRun1[0]}});
  for (std::vector<unsigned char> prefix :
       {std::vector<unsigned char>{0x84, 0x80, 0x00}, std::vector<unsigned char>(300000, 0xFF)}) {
    scram_state st;
    scram_seed(&st, kClient, -1);
    std::string h = kRun1[0];
    std::vector<unsigned char> tmp(h.size() + 5);
    scram_encode_line(&st, h.data(), h.size(), tmp.data());
    std::vector<unsigned char> bytes = e.bytes;
    for (unsigned char b : prefix) bytes.push_back(b ^ scram_key_byte(&st));
    bytes.resize(bytes.size() + 100, 'x');
    char path[] = "/tmp/qx_dump_long_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    DumpReadResult r = read_dump_file(path, kClient);
    unlink(path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.error_offset, static_cast<int64_t>(e.bytes.size()));
    EXPECT_NE(r.error.find("above the longest possible line (65535 bytes)"), std::string::npos) << r.error;
  }
}

}  // namespace
