// Which final logs expiry picks, and the size and age forms it takes.
#include "output/expiry.h"

#include <gtest/gtest.h>

namespace {

TEST(Expiry, PlanOldestFirstNeverTheNewest) {
  using expiry::FinalLog;
  std::vector<FinalLog> a = {{"a/p_1", 100, 10}, {"a/p_2", 200, 10}, {"a/p_3", 300, 10}};
  std::vector<FinalLog> b = {{"b/p_1", 150, 50}, {"b/p_2", 250, 50}};
  auto names = [](const std::vector<FinalLog>& v) {
    std::string s;
    for (const FinalLog& f : v) s += f.path + " ";
    return s;
  };
  struct {
    expiry::Limits limits;
    uint32_t now;
    const char* removed;
  } cases[] = {
      {{true, false, 125, 0}, 1000, "a/p_1 "},                      // 130 bytes in all: one file is enough
      {{true, false, 70, 0}, 1000, "a/p_1 b/p_1 "},                 // oldest over both places
      {{true, false, 0, 0}, 1000, "a/p_1 b/p_1 a/p_2 "},            // the newest of each stays
      {{false, true, 0, 100}, 320, "a/p_1 b/p_1 a/p_2 "},           // older than 220
      {{false, true, 0, 100}, 300, "a/p_1 b/p_1 "},                 // exactly at the limit stays
      {{true, true, 1000, 1000}, 320, ""},                          // both hold
      {{true, true, 70, 1000}, 320, "a/p_1 b/p_1 "},                // size alone
  };
  for (const auto& c : cases) EXPECT_EQ(names(expiry::plan({a, b}, c.limits, c.now)), c.removed) << c.now;
  EXPECT_TRUE(expiry::plan({}, {true, true, 0, 0}, 1000).empty());
}

TEST(Expiry, SizesAndAges) {
  struct {
    const char* text;
    bool ok;
    uint64_t bytes;
  } sizes[] = {{"0", true, 0}, {"123456", true, 123456}, {"500M", true, 500ull << 20}, {"20G", true, 20ull << 30},
               {"1.5T", true, 3ull << 39}, {"4k", true, 4096}, {"4KiB", true, 4096}, {"2GB", true, 2ull << 30},
               {"10B", true, 10}, {"", false, 0}, {"-1", false, 0}, {"12X", false, 0}, {"G", false, 0},
               {"5 G", false, 0}, {"5Gx", false, 0}};
  for (const auto& c : sizes) {
    uint64_t v = 99;
    EXPECT_EQ(expiry::parse_size(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.bytes) << c.text;
    }
  }
  struct {
    const char* text;
    bool ok;
    uint32_t seconds;
  } ages[] = {{"90d", true, 90 * 86400}, {"36h", true, 36 * 3600}, {"2w", true, 14 * 86400}, {"30m", true, 1800},
              {"3600s", true, 3600}, {"30", false, 0}, {"d", false, 0}, {"1dd", false, 0}, {"-1d", false, 0},
              {"99999999w", false, 0}};
  for (const auto& c : ages) {
    uint32_t v = 99;
    EXPECT_EQ(expiry::parse_age(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.seconds) << c.text;
    }
  }
}

}  // namespace
