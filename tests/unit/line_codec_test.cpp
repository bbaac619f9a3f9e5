// The scrambled line encoding: exact arithmetic against a plain transcription
// of the signed algorithm, the length prefix, the permutation's fixed points,
// round trips through the reading inverse and refused reads.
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

  void seed(const ClientId& id, int mask) {
    const uint32_t* client = id.words;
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

scram_state seeded(const ClientId& id) {
  scram_state st;
  scram_seed(&st, id, -1);
  return st;
}

// Encodes lines as one run from a freshly seeded state; returns its bytes.
std::string encode_lines(const std::vector<std::string>& lines, const ClientId& id = {}) {
  scram_state st = seeded(id);
  std::string bytes;
  for (const std::string& l : lines) {
    std::string copy = l;
    std::vector<unsigned char> out(l.size() + 5);
    size_t n = scram_encode_line(&st, copy.data(), copy.size(), out.data());
    bytes.append(reinterpret_cast<const char*>(out.data()), n);
  }
  return bytes;
}

// Decodes one line at the front of bytes (room for max_len); on ok the
// line is in *line and its encoding is taken off bytes.
ScramDecode decode_front(scram_state* st, std::string* bytes, size_t max_len, std::string* line) {
  std::vector<char> out(max_len);
  size_t len = 0, used = 0;
  ScramDecode d = scram_decode_line(st, reinterpret_cast<const unsigned char*>(bytes->data()),
                                    bytes->size(), max_len, out.data(), &len, &used);
  if (d == ScramDecode::ok) {
    line->assign(out.data(), len);
    bytes->erase(0, used);
  }
  return d;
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
// the key stream of a freshly seeded state; the reader takes the same length
// back.
TEST(ScramlineLengthPrefix, WrittenPrefixIsKeyedGroups) {
  const ClientId id{{0x01020304, 5, 6, 0xFFFFFFFF}};
  for (size_t len : {45, 127, 128, 200, 1000, 16383, 16384}) {
    std::string bytes = encode_lines({std::string(len, 'q')}, id);
    unsigned char expect[5];
    size_t groups = scram_length_groups(static_cast<uint32_t>(len), expect);
    ASSERT_EQ(bytes.size(), groups + len) << len;
    scram_state keys = seeded(id);
    for (size_t i = 0; i < groups; ++i)
      EXPECT_EQ(static_cast<unsigned char>(bytes[i]) ^ scram_key_byte(&keys), expect[i])
          << len << " byte " << i;
    scram_state reader = seeded(id);
    std::string line;
    ASSERT_EQ(decode_front(&reader, &bytes, len, &line), ScramDecode::ok) << len;
    EXPECT_EQ(line, std::string(len, 'q'));
    EXPECT_EQ(decode_front(&reader, &bytes, len, &line), ScramDecode::end_in_prefix);
  }
}

TEST(ScramlineSeed, ClientWordsGoToTheirBankWords) {
  scram_state st;
  const ClientId client{{0x11111111, 0x22222222, 0x44444444, 0x88888888}};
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
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 40; ++trial) {
    ClientId client;
    for (uint32_t& w : client.words) w = static_cast<uint32_t>(rng());
    Ref ref;
    ref.seed(client, -1);
    scram_state st = seeded(client);
    ASSERT_TRUE(ref.same_as(st));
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
      std::vector<char> buf(s.begin(), s.end());
      std::vector<unsigned char> out(len + 5);
      size_t n = scram_encode_line(&st, buf.data(), len, out.data());
      std::string got(reinterpret_cast<const char*>(out.data()), n);
      ASSERT_EQ(hex(got), hex(expect)) << "trial " << trial << " line " << line;
      ASSERT_TRUE(ref.same_as(st)) << "trial " << trial << " line " << line;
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
    const ClientId client{{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
                           static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())}};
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
  EXPECT_EQ(hex(encode_lines({"TI4BB2A980|FL1|TS0|DU0"}, ClientId{{0, 0, 0, 0}})),
            "d7757c70c7ab0febdad67dd3319ccc8dc9f6cf7d633de0");
  EXPECT_EQ(hex(encode_lines({"TI4BB2A980|FL1|TS0|DU0"}, ClientId{{0x1A2B3C4D, 0, 0, 7}})),
            "8c5fab5cb7ad02f8a925c7ca12cacf0488aa12f4dc3a89");
}

// "abc" whose final position list is (0, 2, 1) scrambles to "cab", and the
// reader, in the same state, turns "cab" back into "abc".
TEST(ScramlinePermutation, RotationExample) {
  bool found = false;
  for (uint32_t w = 0; w < 1000 && !found; ++w) {
    const ClientId client{{w, 0, 0, 0}};
    Ref ref;
    ref.seed(client, -1);
    std::string probe = "abc";
    if (ref.permute(probe, 0) != std::vector<int64_t>{0, 2, 1}) continue;
    found = true;
    scram_state st;
    scram_seed(&st, client, -1);
    scram_state reader = st;
    char text[] = "abc";
    ASSERT_FALSE(scram_permute(&st, text, 3, 0));
    EXPECT_STREQ(text, "cab");
    ASSERT_FALSE(scram_permute(&reader, text, 3, 1));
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
    const scram_state before = seeded(ClientId{});
    scram_state st = before;
    std::string text = c.text;
    std::string buf = text;
    ASSERT_FALSE(scram_permute(&st, buf.data(), buf.size(), 0));
    EXPECT_EQ(buf, text) << "text " << hex(text);
    bool changed = memcmp(before.a, st.a, sizeof before.a) != 0;
    EXPECT_EQ(changed, c.bank_a_changes) << "text " << hex(text);
    EXPECT_EQ(memcmp(before.b, st.b, sizeof before.b), 0);
  }
}

TEST(ScramlinePermutation, LineEndsOnlyStillKeyedAndTransferred) {
  const scram_state before = seeded(ClientId{});
  scram_state st = before;
  char line[] = "\n\r\n";
  unsigned char out[8];
  EXPECT_EQ(scram_encode_line(&st, line, 3, out), 4u);  // one prefix byte and three keyed bytes
  EXPECT_EQ(memcmp(before.a, st.a, sizeof before.a), 0);
  EXPECT_NE(memcmp(before.b, st.b, sizeof before.b), 0);
}

TEST(ScramlinePermutation, IllegalDirectionFailsAndChangesNothing) {
  char text[] = "abc";
  const scram_state before = seeded(ClientId{});
  scram_state st = before;
  for (int direction : {2, -1}) {
    qx::Status r = scram_permute(&st, text, 3, direction);
    EXPECT_TRUE(r);
    EXPECT_EQ(r.message, "illegal");
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(memcmp(before.a, st.a, sizeof st.a), 0);
  }
}

TEST(ScramlineRoundTrip, RealisticFileLineByLine) {
  for (uint32_t w : {0u, 0xDEADBEEFu}) {
    const ClientId id{{w, 1, 2, 3}};
    std::vector<std::string> lines = kRealisticFile;
    lines.push_back(std::string(1000, 'x') + "\r\n" + std::string(500, '\xe9'));
    const std::string encoded = encode_lines(lines, id);
    std::string bytes = encoded;
    scram_state st = seeded(id);
    std::string got;
    for (const std::string& expect : lines) {
      ASSERT_EQ(decode_front(&st, &bytes, 4096, &got), ScramDecode::ok);
      EXPECT_EQ(got, expect);
    }
    EXPECT_EQ(decode_front(&st, &bytes, 4096, &got), ScramDecode::end_in_prefix);
    // Another client identifier does not give the text back.
    bytes = encoded;
    st = seeded(ClientId{{w + 1, 1, 2, 3}});
    EXPECT_TRUE(decode_front(&st, &bytes, 4096, &got) != ScramDecode::ok || got != lines[0]);
  }
}

// A line refused for want of room leaves the state as it was, so a retry
// with enough room decodes it and every later line.
TEST(ScramlineRoundTrip, RefusedReadCanBeRetried) {
  std::string bytes = encode_lines(kRealisticFile);
  scram_state st = seeded(ClientId{});
  std::string got;
  for (const std::string& expect : kRealisticFile) {
    const scram_state before = st;
    const size_t size_before = bytes.size();
    for (size_t small : {size_t{1}, expect.size() - 1}) {
      EXPECT_EQ(decode_front(&st, &bytes, small, &got), ScramDecode::bad_length);
      EXPECT_EQ(bytes.size(), size_before);
      EXPECT_EQ(memcmp(&before, &st, sizeof before), 0);
    }
    ASSERT_EQ(decode_front(&st, &bytes, expect.size(), &got), ScramDecode::ok);
    EXPECT_EQ(got, expect);
  }
}

// Data cut inside a line: refused with the state put back, so that the line
// decodes once the rest of it is there.
TEST(ScramlineRoundTrip, CutLineIsRefusedAndRetriedLater) {
  const std::string whole = encode_lines(kRealisticFile);
  for (size_t keep_of_last : {size_t{0}, size_t{1}, size_t{7}}) {
    const size_t last_len = kRealisticFile.back().size() + 1;  // one prefix byte
    std::string bytes = whole.substr(0, whole.size() - last_len + keep_of_last);
    scram_state st = seeded(ClientId{});
    std::string got;
    for (size_t i = 0; i + 1 < kRealisticFile.size(); ++i)
      ASSERT_EQ(decode_front(&st, &bytes, 2048, &got), ScramDecode::ok);
    const scram_state before = st;
    EXPECT_EQ(decode_front(&st, &bytes, 2048, &got),
              keep_of_last == 0 ? ScramDecode::end_in_prefix : ScramDecode::end_in_body);
    EXPECT_EQ(memcmp(&before, &st, sizeof before), 0);
    bytes += whole.substr(whole.size() - last_len + keep_of_last);
    ASSERT_EQ(decode_front(&st, &bytes, 2048, &got), ScramDecode::ok);
    EXPECT_EQ(got, kRealisticFile.back());
  }
}

// A prefix of endless continuation bytes: the length saturates instead of
// overflowing, and the line is refused.
TEST(ScramlineRoundTrip, HugeLengthDoesNotOverflow) {
  scram_state keys = seeded(ClientId{});
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<char>(0xFF ^ scram_key_byte(&keys)));
  bytes.push_back(static_cast<char>(0x7F ^ scram_key_byte(&keys)));
  scram_state st = seeded(ClientId{});
  const scram_state before = st;
  char buf[64];
  size_t len = 0, used = 0;
  EXPECT_EQ(scram_decode_line(&st, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size(), sizeof buf, buf, &len, &used),
            ScramDecode::bad_length);
  EXPECT_GT(len, size_t{0x7FFFFFFF});
  EXPECT_EQ(memcmp(&before, &st, sizeof before), 0);
}

}  // namespace
