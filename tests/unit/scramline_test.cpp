// The scrambled line encoding: exact arithmetic against a plain transcription
// of the signed algorithm, the length prefix, the permutation's fixed points,
// round trips through the reading inverse, refused reads and the client
// identifier.
#include "format/line_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format/line_codec_seed.h"

namespace {

// ------------------------------------------------------------------------
// Reference: the algorithm transcribed literally with 64-bit signed
// arithmetic and an explicit wrap to 32 bits after every operation, floor
// division for the arithmetic shift, and truncating remainders. Slow and
// obvious, so the production code's unsigned tricks can be checked against it.
struct Ref {
  int64_t A[13], B[13];

  static int64_t wrap(int64_t v) {
    uint64_t u = static_cast<uint64_t>(v) & 0xFFFFFFFFu;
    return u >= 0x80000000u ? static_cast<int64_t>(u) - 0x100000000LL : static_cast<int64_t>(u);
  }
  static int64_t asr(int64_t v, int n) {  // floor(v / 2^n)
    int64_t p = int64_t{1} << n;
    return v >= 0 ? v / p : -((-v + p - 1) / p);
  }
  static int64_t abs_mod(int64_t v, int64_t m) {
    int64_t r = v % m;  // truncates toward zero
    return r < 0 ? -r : r;
  }

  void seed(const uint32_t client[4], int mask) {
    for (int i = 0; i < 13; ++i) A[i] = wrap(kScramSeedWords[i]);
    int64_t m = mask;
    auto cw = [&](int i) { return wrap(static_cast<int64_t>(client[i]) & (m & 0xFFFFFFFFLL)); };
    A[0] = wrap(cw(0) ^ A[0]);
    A[3] = wrap(cw(1) ^ A[3]);
    A[6] = wrap(cw(2) ^ A[6]);
    A[9] = wrap(cw(3) ^ A[9]);
    A[12] = wrap(cw(0) ^ A[12]);
    for (int i = 0; i < 13; ++i) B[i] = A[i];
  }
  int key() {
    B[0] = wrap(B[0] + 2);
    int64_t k = abs_mod(B[0], 13);
    B[k] = wrap(B[k] - 1);
    int64_t x = B[k];
    int64_t x5 = asr(x, 5);
    int64_t q = abs_mod(k + x5, 13);
    B[q] = wrap(B[q] ^ asr(x, 6));
    return static_cast<int>(((x5 % 256) + 256) % 256);
  }
  // Returns the final position list too, for tests that need it.
  std::vector<int64_t> permute(std::string& p, int direction) {
    std::vector<int64_t> d;
    int64_t S = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '\r' || p[i] == '\n') continue;
      d.push_back(static_cast<int64_t>(i));
      S = wrap(S + static_cast<signed char>(p[i]));
    }
    int64_t m = static_cast<int64_t>(d.size());
    if (m == 0) return d;
    int64_t prev = 0, j = 0;
    for (int64_t round = 0; round < 2 * m; ++round) {
      int64_t k1 = abs_mod(wrap(j + S), 13);
      A[k1] = wrap(A[k1] ^ wrap(prev + S));
      int64_t k2 = (k1 + 1) % 13;
      int64_t x = A[k2];
      int64_t r1 = abs_mod(x, m);
      int64_t k3 = r1 % 13;
      A[k3] = wrap(wrap(4 * x) - S);
      S = wrap(S + 1);
      int64_t k4 = (k3 + 1) % 13;
      int64_t y = A[k4];
      int64_t r2 = abs_mod(y, m);
      std::swap(d[r1], d[r2]);
      prev = y;
      j = r2;
    }
    std::string q = p;
    if (direction == 0) {
      for (int64_t i = 0; i + 1 < m; ++i) q[d[i]] = p[d[i + 1]];
      q[d[m - 1]] = p[d[0]];
    } else {
      for (int64_t i = 1; i < m; ++i) q[d[i]] = p[d[i - 1]];
      q[d[0]] = p[d[m - 1]];
    }
    p = q;
    return d;
  }
  std::string encode(std::string s) {
    std::string out;
    std::vector<int> groups;
    for (int64_t l = static_cast<int64_t>(s.size()); l > 0; l >>= 7) groups.insert(groups.begin(), l & 0x7F);
    for (size_t i = 0; i < groups.size(); ++i)
      out.push_back(static_cast<char>((groups[i] | (i + 1 < groups.size() ? 0x80 : 0)) ^ key()));
    permute(s, 0);
    for (size_t i = s.size(); i-- > 0;) s[i] = static_cast<char>(s[i] ^ key());
    for (int i = 12; i >= 0; --i) B[i] = wrap(B[i] ^ A[i]);
    return out + s;
  }
  bool same_as(const scram_state& st) const {
    for (int i = 0; i < 13; ++i)
      if (wrap(st.a[i]) != A[i] || wrap(st.b[i]) != B[i]) return false;
    return true;
  }
};

struct ClientGuard {
  uint32_t saved[4] = {client_ID_00, client_ID_16, client_ID_32, client_ID_48};
  ~ClientGuard() {
    client_ID_00 = saved[0];
    client_ID_16 = saved[1];
    client_ID_32 = saved[2];
    client_ID_48 = saved[3];
  }
  void set(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    client_ID_00 = a;
    client_ID_16 = b;
    client_ID_32 = c;
    client_ID_48 = d;
  }
};

// Writes lines with scramline_fputs into a temporary file; returns its bytes.
std::string encode_lines(const std::vector<std::string>& lines) {
  FILE* f = tmpfile();
  EXPECT_NE(f, nullptr);
  scramline_init(-1);
  for (const std::string& l : lines) {
    std::vector<char> copy(l.begin(), l.end());
    copy.push_back('\0');
    EXPECT_EQ(scramline_fputs(copy.data(), f), 0);
  }
  fflush(f);
  std::string bytes;
  rewind(f);
  int c;
  while ((c = getc(f)) != EOF) bytes.push_back(static_cast<char>(c));
  fclose(f);
  return bytes;
}

FILE* file_with(const std::string& bytes) {
  FILE* f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

const std::vector<std::string> kRealisticFile = {
    "CR6b8b45674bb2aa48327b23c6|NL0A000001|PR12|PL0|SH121.00,100.00,10.00,2"
    "|BL10.00,5000.00,20.00,1|RC1,2\n|\n",
    "EG0|VE9|RC12|DL0|CL1|OO0|OM0|SQ1000|EQ1011|ST1|CT30|DI1",
    "EG7|VE9|RC3|DL4294967295|CL0|OO1|OM0|SQ5|EQ7|ST0|CT2|DI1",
    "TI4BB2A980|BY1500|PK3|FL2|SI0A000001|DIC0A80102|SP50|PR6|MI1|TS0|DU1E",
    "TI4BB2A980|BY1500|PK3|FL2|SI0A000001|DIC0A80102|SP50|DP0|PR6|NH       0|MI1|MO0|TS0|AS0|AD0|DU1E",
    "TI4BB2A9C0|FL1|TS0|DU0",
};

// ------------------------------------------------------------------------

TEST(ScramlineLengthPrefix, GroupsBeforeKeying) {
  struct Case {
    uint32_t len;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {0, {}},
      {1, {0x01}},
      {45, {0x2D}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {200, {0x81, 0x48}},
      {1000, {0x87, 0x68}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x81, 0x80, 0x00}},
      {0x7FFFFFFF, {0x87, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    unsigned char out[5];
    size_t n = scram_length_groups(c.len, out);
    EXPECT_EQ(std::vector<unsigned char>(out, out + n), c.bytes) << c.len;
  }
}

// The prefix actually written is the groups, each XORed with the next byte of
// the key stream of a freshly seeded state.
TEST(ScramlineLengthPrefix, WrittenPrefixIsKeyedGroups) {
  ClientGuard g;
  g.set(0x01020304, 5, 6, 0xFFFFFFFF);
  for (int len : {45, 127, 128, 200, 1000, 16383, 16384}) {
    scramline_init(-1);
    scram_state keys = scramline_state();
    FILE* f = tmpfile();
    scram_write_line_length(f, len);
    long n = ftell(f);
    rewind(f);
    unsigned char expect[5];
    size_t groups = scram_length_groups(static_cast<uint32_t>(len), expect);
    ASSERT_EQ(static_cast<size_t>(n), groups) << len;
    for (size_t i = 0; i < groups; ++i)
      EXPECT_EQ(getc(f) ^ scram_key_byte(&keys), expect[i]) << len << " byte " << i;
    fclose(f);
    // And the reader hands the same length back.
    scramline_init(-1);
    f = tmpfile();
    scram_write_line_length(f, len);
    rewind(f);
    scramline_init(-1);
    int back = 0;
    EXPECT_EQ(scram_read_line_length(f, &back), 0);
    EXPECT_EQ(back, len);
    EXPECT_EQ(scram_read_line_length(f, &back), -1);  // end of file
    fclose(f);
  }
}

TEST(ScramlineSeed, ClientWordsGoToTheirBankWords) {
  scram_state st;
  const uint32_t client[4] = {0x11111111, 0x22222222, 0x44444444, 0x88888888};
  scram_seed(&st, client, -1);
  for (int i = 0; i < 13; ++i) {
    uint32_t expect = kScramSeedWords[i];
    if (i == 0 || i == 12) expect ^= 0x11111111;
    if (i == 3) expect ^= 0x22222222;
    if (i == 6) expect ^= 0x44444444;
    if (i == 9) expect ^= 0x88888888;
    EXPECT_EQ(st.a[i], expect) << i;
    EXPECT_EQ(st.b[i], st.a[i]) << i;
  }
  scram_seed(&st, client, 0x0000FFFF);
  EXPECT_EQ(st.a[0], kScramSeedWords[0] ^ 0x1111);
  EXPECT_EQ(st.a[9], kScramSeedWords[9] ^ 0x8888);
}

// The fast unsigned arithmetic (reciprocal remainders, unsigned wrap) must
// give exactly the signed algorithm's bytes and states, line after line.
TEST(ScramlineExact, MatchesSignedTranscription) {
  ClientGuard g;
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 40; ++trial) {
    g.set(rng(), rng(), rng(), rng());
    const uint32_t client[4] = {client_ID_00, client_ID_16, client_ID_32, client_ID_48};
    Ref ref;
    ref.seed(client, -1);
    scramline_init(-1);
    ASSERT_TRUE(ref.same_as(scramline_state()));
    for (int line = 0; line < 30; ++line) {
      size_t len = 1 + rng() % (trial % 5 == 0 ? 3000 : 160);
      std::string s;
      for (size_t i = 0; i < len; ++i) {
        unsigned r = rng() % 20;
        // Mostly printable, with line ends and high-bit bytes mixed in.
        s.push_back(r == 0 ? '\n' : r == 1 ? '\r' : r == 2 ? static_cast<char>(0x80 + rng() % 128)
                                                           : static_cast<char>(' ' + rng() % 95));
      }
      std::string expect = ref.encode(s);
      FILE* f = tmpfile();
      std::vector<char> buf(s.begin(), s.end());
      buf.push_back('\0');
      scramline_fputs(buf.data(), f);
      std::string got(static_cast<size_t>(ftell(f)), '\0');
      rewind(f);
      ASSERT_EQ(fread(got.data(), 1, got.size(), f), got.size());
      fclose(f);
      ASSERT_EQ(hex(got), hex(expect)) << "trial " << trial << " line " << line;
      ASSERT_TRUE(ref.same_as(scramline_state())) << "trial " << trial << " line " << line;
      // s is left permuted and keyed: the body of what was written.
      ASSERT_EQ(std::string(buf.data(), len), got.substr(got.size() - len));
    }
  }
}

// The run encoder, which keys each line during the next line's permutation,
// writes the same bytes and ends in the same state as one line at a time:
// every permutation path (plain text, high-bit bytes, longer than 1,024
// characters, line ends only) on either side of the overlap, and runs of
// one and two lines.
TEST(ScramlineExact, RunEncoderMatchesLineByLine) {
  std::mt19937 rng(777);
  const std::vector<std::string> fixed = {"\r\n", "x", "TI4BB2A980|FL1|TS0|DU0",
                                          std::string(3000, 'a'), "\xff\x80\xfe", "\n"};
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<std::string> lines;
    const size_t count = trial < 6 ? 1 + trial % 2 : 2 + rng() % 40;
    for (size_t n = 0; n < count; ++n) {
      if (rng() % 4 == 0) {
        lines.push_back(fixed[rng() % fixed.size()]);
        continue;
      }
      size_t len = 1 + rng() % (rng() % 10 == 0 ? 2000 : 160);
      std::string s;
      for (size_t i = 0; i < len; ++i) {
        unsigned r = rng() % 40;
        s.push_back(r == 0 ? '\n' : r == 1 ? static_cast<char>(0x80 + rng() % 128)
                                           : static_cast<char>(' ' + rng() % 95));
      }
      lines.push_back(s);
    }
    scram_state one;
    const uint32_t client[4] = {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
                                static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
    scram_seed(&one, client, -1);
    Ref ref;
    ref.seed(client, -1);
    ScramRunEncoder run(one);
    std::string expect, got, reference;
    std::vector<unsigned char> out(4000 + 5);
    for (const std::string& l : lines) {
      std::vector<char> buf(l.begin(), l.end());
      size_t n = scram_encode_line(&one, buf.data(), l.size(), out.data());
      expect.append(reinterpret_cast<char*>(out.data()), n);
      reference += ref.encode(l);
      n = run.push(l.data(), l.size(), out.data());
      got.append(reinterpret_cast<char*>(out.data()), n);
    }
    got.append(reinterpret_cast<char*>(out.data()), run.finish(out.data()));
    ASSERT_EQ(hex(expect), hex(reference)) << "trial " << trial;
    ASSERT_EQ(hex(got), hex(expect)) << "trial " << trial;
    ASSERT_EQ(memcmp(&run.state(), &one, sizeof one), 0) << "trial " << trial;
    EXPECT_EQ(run.finish(out.data()), 0u);
  }
}

// Extreme bank words: INT_MIN and friends go through |v|, remainders and
// shifts exactly as the signed algorithm says.
TEST(ScramlineExact, ExtremeWords) {
  const uint32_t extremes[] = {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0, 1, 0x80000001u};
  for (uint32_t e : extremes) {
    scram_state st;
    Ref ref;
    for (int i = 0; i < 13; ++i) {
      st.a[i] = st.b[i] = e + static_cast<uint32_t>(i % 2);
      ref.A[i] = ref.B[i] = Ref::wrap(static_cast<int64_t>(st.a[i]));
    }
    std::string s = "TI00000000|FL1|TS0|DU0\xff\x80";
    std::string expect = ref.encode(s);
    std::vector<char> buf(s.begin(), s.end());
    unsigned char out[64];
    size_t n = scram_encode_line(&st, buf.data(), s.size(), out);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), n)), hex(expect)) << std::hex << e;
    EXPECT_TRUE(ref.same_as(st)) << std::hex << e;
  }
}

// A fixed vector pins the format: files on disk must stay readable. The same
// vector is given in the format document.
TEST(ScramlineExact, KnownAnswer) {
  ClientGuard g;
  g.set(0, 0, 0, 0);
  EXPECT_EQ(hex(encode_lines({"TI4BB2A980|FL1|TS0|DU0"})), "d7757c70c7ab0febdad67dd3319ccc8dc9f6cf7d633de0");
  g.set(0x1A2B3C4D, 0, 0, 7);
  EXPECT_EQ(hex(encode_lines({"TI4BB2A980|FL1|TS0|DU0"})), "8c5fab5cb7ad02f8a925c7ca12cacf0488aa12f4dc3a89");
}

// "abc" whose final position list is (0, 2, 1) scrambles to "cab", and the
// reader, in the same state, turns "cab" back into "abc".
TEST(ScramlinePermutation, RotationExample) {
  bool found = false;
  for (uint32_t w = 0; w < 1000 && !found; ++w) {
    const uint32_t client[4] = {w, 0, 0, 0};
    Ref ref;
    ref.seed(client, -1);
    std::string probe = "abc";
    if (ref.permute(probe, 0) != std::vector<int64_t>{0, 2, 1}) continue;
    found = true;
    scram_state st;
    scram_seed(&st, client, -1);
    scram_state reader = st;
    char text[] = "abc";
    scram_permute(&st, text, 3, 0);
    EXPECT_STREQ(text, "cab");
    scram_permute(&reader, text, 3, 1);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(memcmp(st.a, reader.a, sizeof st.a), 0);
  }
  ASSERT_TRUE(found) << "no seed gives the list (0, 2, 1)";
}

TEST(ScramlinePermutation, FixedPointsAndBankA) {
  struct Case {
    const char* text;
    bool bank_a_changes;
  } cases[] = {
      {"\n", false},
      {"\r\n\n\r", false},
      {"x", true},        // never moves, but the two rounds still run
      {"aaaaaaa", true},  // all equal: same text, bank A still moves
      {"\n=\n=\r=", true},
  };
  for (const Case& c : cases) {
    scramline_init(-1);
    scram_state before = scramline_state();
    std::string text = c.text;
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    scramline(buf.data(), 0);
    EXPECT_EQ(std::string(buf.data()), text) << "text " << hex(text);
    bool changed = memcmp(before.a, scramline_state().a, sizeof before.a) != 0;
    EXPECT_EQ(changed, c.bank_a_changes) << "text " << hex(text);
    EXPECT_EQ(memcmp(before.b, scramline_state().b, sizeof before.b), 0);
  }
}

TEST(ScramlinePermutation, LineEndsOnlyStillKeyedAndTransferred) {
  scramline_init(-1);
  scram_state before = scramline_state();
  char line[] = "\n\r\n";
  FILE* f = tmpfile();
  scramline_fputs(line, f);
  EXPECT_EQ(memcmp(before.a, scramline_state().a, sizeof before.a), 0);
  EXPECT_NE(memcmp(before.b, scramline_state().b, sizeof before.b), 0);
  EXPECT_EQ(ftell(f), 4);  // one prefix byte and three keyed bytes
  fclose(f);
}

TEST(ScramlinePermutation, IllegalDirectionEndsProcess) {
  char text[] = "abc";
  EXPECT_EXIT(scramline(text, 2), testing::ExitedWithCode(255), "illegal\n");
  EXPECT_EXIT(scramline(text, -1), testing::ExitedWithCode(255), "illegal\n");
}

TEST(ScramlineRoundTrip, RealisticFileThroughFgets) {
  ClientGuard g;
  for (uint32_t w : {0u, 0xDEADBEEFu}) {
    g.set(w, 1, 2, 3);
    std::vector<std::string> lines = kRealisticFile;
    lines.push_back(std::string(1000, 'x') + "\r\n" + std::string(500, '\xe9'));
    std::string bytes = encode_lines(lines);
    FILE* f = file_with(bytes);
    scramline_init(-1);
    std::vector<char> buf(4096);
    for (const std::string& expect : lines) {
      ASSERT_NE(scramline_fgets(buf.data(), static_cast<int>(buf.size()), f), nullptr);
      EXPECT_EQ(std::string(buf.data()), expect);
    }
    EXPECT_EQ(scramline_fgets(buf.data(), static_cast<int>(buf.size()), f), nullptr);
    fclose(f);
    // Another client identifier does not give the text back.
    g.set(w + 1, 1, 2, 3);
    f = file_with(bytes);
    scramline_init(-1);
    char* got = scramline_fgets(buf.data(), static_cast<int>(buf.size()), f);
    EXPECT_TRUE(got == nullptr || std::string(got) != lines[0]);
    fclose(f);
  }
}

// A line refused for want of room leaves the file position and both banks as
// they were, so a retry with enough room decodes it and every later line.
TEST(ScramlineRoundTrip, RefusedReadCanBeRetried) {
  std::vector<std::string> lines = kRealisticFile;
  std::string bytes = encode_lines(lines);
  FILE* f = file_with(bytes);
  scramline_init(-1);
  char buf[2048];
  for (const std::string& expect : lines) {
    int need = static_cast<int>(expect.size()) + 1;
    long pos = ftell(f);
    scram_state before = scramline_state();
    for (int small : {1, need - 1}) {
      EXPECT_EQ(scramline_fgets(buf, small, f), nullptr);
      EXPECT_EQ(ftell(f), pos);
      EXPECT_EQ(memcmp(&before, &scramline_state(), sizeof before), 0);
    }
    ASSERT_NE(scramline_fgets(buf, need, f), nullptr);
    EXPECT_EQ(std::string(buf), expect);
  }
  fclose(f);
}

// A file cut inside a line: null, and the state and position are put back
// so that the line decodes once the rest of it is there.
TEST(ScramlineRoundTrip, CutLineIsRefusedAndRetriedLater) {
  std::vector<std::string> lines = kRealisticFile;
  std::string bytes = encode_lines(lines);
  char path[] = "/tmp/scram_cut_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* w = fdopen(fd, "wb");
  FILE* r = fopen(path, "rb");
  size_t cut = bytes.size() - 7;  // inside the last line
  fwrite(bytes.data(), 1, cut, w);
  fflush(w);
  scramline_init(-1);
  char buf[2048];
  for (size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_NE(scramline_fgets(buf, sizeof buf, r), nullptr);
  long pos = ftell(r);
  EXPECT_EQ(scramline_fgets(buf, sizeof buf, r), nullptr);
  EXPECT_EQ(ftell(r), pos);
  fwrite(bytes.data() + cut, 1, bytes.size() - cut, w);
  fflush(w);
  ASSERT_NE(scramline_fgets(buf, sizeof buf, r), nullptr);
  EXPECT_EQ(std::string(buf), lines.back());
  fclose(w);
  fclose(r);
  unlink(path);
}

// A prefix of endless continuation bytes: the length saturates instead of
// overflowing, and the line is refused.
TEST(ScramlineRoundTrip, HugeLengthDoesNotOverflow) {
  scramline_init(-1);
  scram_state keys = scramline_state();
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<char>(0xFF ^ scram_key_byte(&keys)));
  bytes.push_back(static_cast<char>(0x7F ^ scram_key_byte(&keys)));
  FILE* f = file_with(bytes);
  int l = 0;
  EXPECT_EQ(scram_read_line_length(f, &l), 0);
  EXPECT_EQ(l, 0x7FFFFFFF);
  rewind(f);
  scramline_init(-1);
  char buf[64];
  EXPECT_EQ(scramline_fgets(buf, sizeof buf, f), nullptr);
  EXPECT_EQ(ftell(f), 0);
  fclose(f);
}

// An empty text would write nothing yet fold bank A into B, throwing every
// reader off for the rest of the file; it is not written at all.
TEST(ScramlineRoundTrip, EmptyTextChangesNothing) {
  scramline_init(-1);
  scram_state before = scramline_state();
  char empty[] = "";
  FILE* f = tmpfile();
  EXPECT_EQ(scramline_fputs(empty, f), 0);
  EXPECT_EQ(ftell(f), 0);
  EXPECT_EQ(memcmp(&before, &scramline_state(), sizeof before), 0);
  fclose(f);
}

TEST(ScramlineClientId, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t w[4];
  } cases[] = {
      {"0,0,0,0", true, {0, 0, 0, 0}},
      {"1,2,3,4", true, {1, 2, 3, 4}},
      {"0x1A2B3C4D,0XFFFFFFFF,4294967295,007", true, {0x1A2B3C4D, 0xFFFFFFFF, 4294967295u, 7}},
      {" 1 ,\t2 ,3, 0xa ", true, {1, 2, 3, 10}},
      {"0x00000000ffffffff,0,0,0", true, {0xFFFFFFFF, 0, 0, 0}},
      {"", false, {}},
      {"1,2,3", false, {}},
      {"1,2,3,4,5", false, {}},
      {"1,2,3,", false, {}},
      {"1,,3,4", false, {}},
      {"1,2,3,x", false, {}},
      {"0x,1,2,3", false, {}},
      {"4294967296,0,0,0", false, {}},
      {"0x100000000,0,0,0", false, {}},
      {"-1,0,0,0", false, {}},
      {"1;2;3;4", false, {}},
      {"1,2,3,4 junk", false, {}},
      {"1 2,3,4,5", false, {}},
  };
  for (const Case& c : cases) {
    uint32_t w[4] = {9, 9, 9, 9};
    EXPECT_EQ(scramline_parse_client_id_words(c.text, w), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(w[i], c.w[i]) << "'" << c.text << "' word " << i;
    } else {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(w[i], 9u) << "'" << c.text << "' changed word " << i;
      EXPECT_NE(std::string(scramline_client_id_error()), "");
    }
  }
}

TEST(ScramlineClientId, FromEnvironment) {
  ClientGuard g;
  g.set(5, 6, 7, 8);
  unsetenv("QX_CLIENT_ID");
  EXPECT_TRUE(scramline_client_id_from_env());
  EXPECT_EQ(client_ID_00 | client_ID_16 | client_ID_32 | client_ID_48, 0u);

  setenv("QX_CLIENT_ID", "0x10,32,0x30,64", 1);
  EXPECT_TRUE(scramline_client_id_from_env());
  EXPECT_EQ(client_ID_00, 0x10u);
  EXPECT_EQ(client_ID_16, 32u);
  EXPECT_EQ(client_ID_32, 0x30u);
  EXPECT_EQ(client_ID_48, 64u);

  // Malformed: refused, the words stay, and the message names the variable
  // but never repeats its value.
  setenv("QX_CLIENT_ID", "0x7654321,0,0,zz99", 1);
  EXPECT_FALSE(scramline_client_id_from_env());
  EXPECT_EQ(client_ID_00, 0x10u);
  std::string msg = scramline_client_id_error();
  EXPECT_EQ(msg.rfind("QX_CLIENT_ID ", 0), 0u) << msg;
  EXPECT_NE(msg.find("word 4"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("7654321"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("zz99"), std::string::npos) << msg;

  setenv("QX_CLIENT_ID", "", 1);
  EXPECT_FALSE(scramline_client_id_from_env());
  unsetenv("QX_CLIENT_ID");
}

}  // namespace
