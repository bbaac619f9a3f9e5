// The scrambled encoding and its reading inverse on lines at the edges of
// the permutation's fast path: sums of signed bytes below, at and just above
// zero, and lines of 1 to 1040 characters around 1024. The encoded bytes are
// pinned by a digest taken before the fast path existed, and every line must
// decode back with both banks in step with the writer's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format/line_codec.h"

namespace {

std::vector<std::string> edge_lines() {
  std::mt19937 rng(2026);
  std::vector<std::string> lines;
  for (size_t len : {1, 2, 13, 14, 95, 1023, 1024, 1025, 1026, 1040}) {
    for (int sum : {-300, -2, -1, 0, 1, 2, 300}) {
      // Printable bytes, then high-bit bytes that bring the sum to `sum`.
      std::string s;
      int total = 0;
      for (size_t i = 0; i < len; ++i) {
        int c = static_cast<int>(' ' + rng() % 95);
        s.push_back(static_cast<char>(c));
        total += c;
      }
      for (size_t i = 0; i < len && total != sum; ++i) {
        int want = total - sum;  // how much to take away
        int old = static_cast<signed char>(s[i]);
        int c = std::max(-128, old - want);
        s[i] = static_cast<char>(c);
        total += c - old;
      }
      if (len > 3) s[len / 2] = (len % 2) ? '\n' : '\r';  // line ends take no part
      lines.push_back(s);
    }
  }
  return lines;
}

TEST(ScramlineDecodeEdges, SameBytesAndRoundTrip) {
  const ClientId client{{0x1A2B3C4D, 0, 0, 7}};
  std::vector<std::string> lines = edge_lines();
  scram_state w;
  scram_seed(&w, client, -1);
  std::vector<unsigned char> file, out(4096);
  for (std::string s : lines) {
    size_t n = scram_encode_line(&w, s.data(), s.size(), out.data());
    file.insert(file.end(), out.begin(), out.begin() + static_cast<long>(n));
  }
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : file) h = (h ^ c) * 1099511628211ull;
  EXPECT_EQ(h, 0x53055abbb57f2b13ull);  // as the plain permutation wrote them

  scram_state r;
  scram_seed(&r, client, -1);
  size_t pos = 0;
  std::vector<char> line(4096);
  for (const std::string& s : lines) {
    size_t len = 0, used = 0;
    ASSERT_EQ(scram_decode_line(&r, file.data() + pos, file.size() - pos, line.size(), line.data(), &len, &used),
              ScramDecode::ok);
    ASSERT_EQ(std::string(line.data(), len), s);
    pos += used;
  }
  EXPECT_EQ(pos, file.size());
  EXPECT_EQ(memcmp(&r, &w, sizeof r), 0);
}

}  // namespace
