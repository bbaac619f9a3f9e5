// The line reader shared by every operator file, and the bound on the
// values a baseline data file may carry.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/config_line.h"
#include "tests/unit/baseline_fixture.h"

namespace {

struct Line {
  std::string text;
  bool too_long;
  std::string shown;
};

std::vector<Line> read_all(const std::string& content, size_t limit) {
  FILE* f = fmemopen(const_cast<char*>(content.data()), content.size(), "r");
  EXPECT_NE(f, nullptr);
  std::vector<Line> out;
  qx_conf::ConfigLines lines(f, limit);
  while (lines.next()) {
    EXPECT_EQ(lines.number(), static_cast<int>(out.size()) + 1);
    out.push_back({lines.text(), lines.too_long(), lines.shown()});
  }
  fclose(f);
  return out;
}

TEST(ConfigLines, LineEndsAndLimits) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<Line> want;
  };
  const std::string at_limit(8, 'a');
  const std::vector<Case> cases = {
      {"lf", "ab\n\ncd\n", {{"ab", false, "ab\n"}, {"", false, "\n"}, {"cd", false, "cd\n"}}},
      {"crlf", "ab\r\n\r\ncd\r\n", {{"ab", false, "ab\n"}, {"", false, "\n"}, {"cd", false, "cd\n"}}},
      {"cr inside a line stays", "a\rb\n", {{"a\rb", false, "a\rb\n"}}},
      {"no line end at the end", "ab\ncd", {{"ab", false, "ab\n"}, {"cd", false, "cd"}}},
      {"cr at the end of the file", "ab\r", {{"ab", false, "ab"}}},
      {"at the limit", at_limit + "\n", {{at_limit, false, at_limit + "\n"}}},
      {"at the limit with crlf", at_limit + "\r\n", {{at_limit, false, at_limit + "\n"}}},
      // the tail of an over-long line is never a line of its own
      {"one over", at_limit + "b\nnext\n",
       {{at_limit, true, at_limit + "\n"}, {"next", false, "next\n"}}},
      {"one over before cr", at_limit + "b\r\n", {{at_limit, true, at_limit + "\n"}}},
      {"far over", at_limit + std::string(5000, 'x') + "\r\nnext",
       {{at_limit, true, at_limit + "\n"}, {"next", false, "next"}}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Line> got = read_all(c.content, 8);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.want[i].text) << i;
      EXPECT_EQ(got[i].too_long, c.want[i].too_long) << i;
      EXPECT_EQ(got[i].shown, c.want[i].shown) << i;
    }
  }
}

using bltest::BaselineTest;

// Whatever the tables hold, every saved line reads back whole: values out of
// bound are written as 0 and the other slots keep theirs.
TEST_F(BaselineTest, OutOfBoundValuesAreNeverSavedAndEverySavedLineReadsBack) {
  const int64_t t = bltest::local_epoch(2026, 3, 2, 10, 0, 0);
  start_at(t);
  const double kHuge[] = {1e308, -1e300, 2e18, HUGE_VAL, NAN};
  for (int s = 0; s < 168; ++s) {
    bl.table().set_builds(s, 1);
    bl.table().edit(s).trans_mean = 7;
  }
  for (int i = 0; i < 5; ++i) bl.table().edit(i).bytes_max = kHuge[i];
  bl.table().edit(5).bytes_max = 1e15;  // large but real: kept
  ASSERT_EQ(bl.save_data_file(bl.settings().data_file.c_str()), 1);

  const std::string text = bltest::read_text(bl.settings().data_file.c_str());
  size_t start = 0, lines = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines)
    EXPECT_LT(nl - start, 200u) << text.substr(start, nl - start);
  EXPECT_EQ(lines, 169u);

  qxtest::restart_baseline(bl);
  start_at(t);
  testing::internal::CaptureStdout();
  ASSERT_EQ(bl.read_data_file(bl.settings().data_file.c_str()), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(bltest::Lacks(out, "insufficient"));
  EXPECT_TRUE(bltest::Lacks(out, "ignored"));
  for (int s = 0; s < 168; ++s) {
    EXPECT_DOUBLE_EQ(bl.table().figures(s).trans_mean, 7) << s;
    EXPECT_DOUBLE_EQ(bl.table().figures(s).bytes_max, s == 5 ? 1e15 : 0) << s;
  }
}

}  // namespace
