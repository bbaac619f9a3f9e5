// The result list and its order.
#include "output/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "output/sorter.h"

namespace {

// Shared by every test here; the fixture releases it before and after each test, so no test sees
// rows or storage left by another.
ResultList g_list;

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override { g_list.release(); }
  void TearDown() override { g_list.release(); }

  // Copies each line, sorts, then drains next() until it returns null. Rows already in the list
  // would be sorted in with these, so callers clear it first.
  static std::vector<std::string> sorted(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) g_list.copy(l.c_str());
    g_list.sort();
    std::vector<std::string> out;
    while (const char* s = g_list.next()) out.push_back(s);
    return out;
  }
};

// What the order must be: ascending strcmp (unsigned bytes), equal lines kept.
std::vector<std::string> reference(std::vector<std::string> v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const std::string& a, const std::string& b) {
                     // strcmp compares bytes as unsigned char, so bytes of 0x80 and above sort
                     // after every ASCII byte, which the last example and the random alphabet rely
                     // on.
                     return strcmp(a.c_str(), b.c_str()) < 0;
                   });
  return v;
}

TEST_F(OutputTest, NothingBeforeSortOrAfterClear) {
  EXPECT_EQ(g_list.next(), nullptr);
  EXPECT_EQ(g_list.size(), 0);
  g_list.copy("CR1a2b3c");
  EXPECT_EQ(g_list.size(), 1);
  // size() counts the row at once, but next() yields nothing until sort() is called.
  EXPECT_EQ(g_list.next(), nullptr);
  g_list.sort();
  EXPECT_STREQ(g_list.next(), "CR1a2b3c");
  EXPECT_EQ(g_list.next(), nullptr);
  g_list.clear();
  EXPECT_EQ(g_list.size(), 0);
  EXPECT_EQ(g_list.next(), nullptr);
  g_list.copy(nullptr);
  EXPECT_EQ(g_list.size(), 0);
  // An empty list sorts to nothing.
  g_list.sort();
  EXPECT_EQ(g_list.next(), nullptr);
}

TEST_F(OutputTest, OrderExamples) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // Worked orders: 'C' < 'E' < 'T' puts the header first. Fixed-width uppercase hex sorts as the
  // numbers do, since "0000000A" and "00000010" first differ at '0' < '1'. Decimal text does not:
  // "BY1500" precedes "BY200" because '1' < '2'. A line that is a prefix of another ends first and
  // so sorts first.
  const Case cases[] = {
      {"header, exporter lines, transactions",
       {"TI00000005|FL1", "EG7F000001|VE9", "CR5a3d1e", "TI00000001|FL1", "EG0A000001|VE9"},
       {"CR5a3d1e", "EG0A000001|VE9", "EG7F000001|VE9", "TI00000001|FL1", "TI00000005|FL1"}},
      {"hex start times", {"TI00000010|FL1", "TI0000000A|FL1", "TI00000100|FL1", "TI000000FF|FL1"},
       {"TI0000000A|FL1", "TI00000010|FL1", "TI000000FF|FL1", "TI00000100|FL1"}},
      {"text order, not numeric", {"TI00000001|BY200", "TI00000001|BY1500"},
       {"TI00000001|BY1500", "TI00000001|BY200"}},
      {"duplicates are kept", {"TI00000002|FL1", "TI00000001|FL1", "TI00000002|FL1"},
       {"TI00000001|FL1", "TI00000002|FL1", "TI00000002|FL1"}},
      {"a line before its own extensions", {"TI00000001|FL1|X", "TI00000001|FL1", "TI00000001"},
       {"TI00000001", "TI00000001|FL1", "TI00000001|FL1|X"}},
      {"bytes compare as unsigned", {"TI\xC3\xA9", "TIz", "TI\x7F"}, {"TIz", "TI\x7F", "TI\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    g_list.clear();
    EXPECT_EQ(sorted(c.in), c.want) << c.name;
  }
}

TEST_F(OutputTest, RowsAddedAfterSortWaitForTheNextSort) {
  g_list.copy("TI00000002");
  g_list.copy("TI00000001");
  g_list.sort();
  EXPECT_STREQ(g_list.next(), "TI00000001");
  // A row copied after sort() is counted but not placed in the current pass; the pass goes on to
  // the old second row and then ends.
  g_list.copy("TI00000000");
  EXPECT_EQ(g_list.size(), 3);
  EXPECT_STREQ(g_list.next(), "TI00000002");
  EXPECT_EQ(g_list.next(), nullptr);
  // The next sort() takes in all three rows and restarts the pass from the smallest.
  g_list.sort();
  EXPECT_STREQ(g_list.next(), "TI00000000");
}

TEST_F(OutputTest, CopyWithKnownLengthAndLongLines) {
  // Only the first 10 bytes are kept, so the row is "TI00000001" without "|XYZ".
  g_list.copy_n("TI00000001|XYZ", 10);
  std::string big(5u << 20, 'a');  // larger than a storage block
  g_list.copy(big.c_str());
  // The empty row sorts first, ahead of the ten-byte row and the long run of 'a', since 'T' is
  // below 'a'.
  g_list.copy("");
  g_list.sort();
  EXPECT_STREQ(g_list.next(), "");
  EXPECT_STREQ(g_list.next(), "TI00000001");
  EXPECT_EQ(g_list.next(), big);
  EXPECT_EQ(g_list.next(), nullptr);
}

TEST_F(OutputTest, MatchesAReferenceSortOnRandomLines) {
  std::mt19937 rng(7);
  // Few distinct characters and shared prefixes make ties deep in the text,
  // across the eight-byte steps of the sort.
  const std::string alphabet = "TI0|A\x80\xFF";
  for (int round = 0; round < 6; ++round) {
    std::vector<std::string> lines;
    // Round 0 sorts a single line; the others draw 1 to 30000 lines, and in odd rounds each line
    // starts with 0 to 15 leading bytes of the fixed prefix.
    const int n = round == 0 ? 1 : 1 + static_cast<int>(rng() % 30000);
    const std::string prefix = round % 2 ? "TI4BB2A980|BY15" : "";
    for (int i = 0; i < n; ++i) {
      std::string s = prefix.substr(0, rng() % (prefix.size() + 1));
      size_t len = rng() % 30;
      for (size_t k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
      lines.push_back(s);
      if (rng() % 10 == 0) lines.push_back(s);  // exact duplicates
    }
    g_list.clear();
    ASSERT_EQ(sorted(lines), reference(lines)) << "round " << round;
  }
}

TEST_F(OutputTest, ReleaseAndReuseAcrossIntervals) {
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> lines;
    // 7919 shares no factor with 50000, so i * 7919 mod 50000 visits each of 0 to 49999 once, in
    // an order the round shifts. Unpadded decimals make text order differ from numeric order:
    // "TI10" sorts before "TI9".
    for (int i = 0; i < 50000; ++i) lines.push_back("TI" + std::to_string((i * 7919 + round) % 50000));
    g_list.clear();
    ASSERT_EQ(sorted(lines), reference(lines));
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Defined when AddressSanitizer is on, whether the compiler reports it by macro or through
// __has_feature.
#define QX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_ASAN 1
#endif
#endif

// A row that cannot be allocated is refused and the list keeps what it had;
// the dump writer reports it and the collector ends on it.
TEST_F(OutputTest, RowThatCannotBeAllocatedIsRefused) {
  static const char text[] = "x";
  ASSERT_TRUE(g_list.copy("TI00000001"));
  // The requested lengths lie far beyond the two bytes of text; both calls must return false and
  // leave the earlier row as the only one.
  EXPECT_FALSE(g_list.copy_n(text, SIZE_MAX / 2 + 1));
#ifndef QX_ASAN
  // (the sanitizer's allocator reports such a request itself)
  EXPECT_FALSE(g_list.copy_n(text, size_t{1} << 60));
#endif
  EXPECT_EQ(g_list.size(), 1);
  // A refused row leaves the list sortable, and the pass yields only the one good row.
  ASSERT_TRUE(g_list.sort());
  EXPECT_STREQ(g_list.next(), "TI00000001");
  EXPECT_EQ(g_list.next(), nullptr);
}

}  // namespace
