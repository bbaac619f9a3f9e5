// The traffic picture's time axis at every window length, and its rates and
// gaps drawn from the intervals' own lengths.
#include <gtest/gtest.h>

#include <regex>

#include "query/plot.h"

namespace {

TEST(TrafficPlot, TimeLabelsAtEveryWindowLength) {
  const uint32_t t0 = 1270000230;  // 2010-03-31 01:50:30 UTC, a Wednesday
  struct {
    uint32_t span;
    const char* label;  // the form of every label
    const char* first;
  } cases[] = {{10, "[0-9]{2}:[0-9]{2}:[0-9]{2}", "01:50:30"},  {60, "[0-9]{2}:[0-9]{2}:[0-9]{2}", "01:50:30"},
               {600, "[0-9]{2}:[0-9]{2}", "01:52"},             {3600, "[0-9]{2}:[0-9]{2}", "02:00"},
               {86400, "[0-9]{2}:[0-9]{2}", "03:00"},           {7 * 86400, "[0-9]{2}-[0-9]{2}", "04-01"},
               {31 * 86400, "[0-9]{2}-[0-9]{2}", "04-05"}};
  for (const auto& c : cases) {
    std::vector<query::TimeTick> ticks = query::time_ticks(t0, t0 + c.span, 8, true);
    ASSERT_GE(ticks.size(), 3u) << c.span;
    EXPECT_LE(ticks.size(), 8u) << c.span;
    EXPECT_EQ(ticks[0].label, c.first) << c.span;
    for (const query::TimeTick& t : ticks) {
      EXPECT_TRUE(std::regex_match(t.label, std::regex(c.label))) << c.span << " " << t.label;
      EXPECT_GE(t.time, t0);
      EXPECT_LE(t.time, t0 + c.span);
    }
    // The date shows under the first label of a day (the year for weeks).
    EXPECT_FALSE(ticks[0].date.empty()) << c.span;
  }
  std::vector<query::TimeTick> day = query::time_ticks(t0, t0 + 86400, 8, true);
  EXPECT_EQ(day[0].date, "Wed 2010-03-31");
  int dates = 0;
  for (const auto& t : day) dates += !t.date.empty();
  EXPECT_EQ(dates, 2);  // the first label and the first of Thursday
}

TEST(TrafficPlot, RatesFromIntervalLengthsAndGapsLeftOpen) {
  // 1-second and 5-second intervals at the same rate draw at the same height.
  auto svg_of = [](uint32_t len, int n, int skip_from, int skip_to) {
    std::vector<query::IntervalPoint> pts;
    for (int i = 0; i < n; ++i) {
      if (i >= skip_from && i < skip_to) continue;
      query::IntervalPoint p;
      p.time = 1270000200 + i * len;
      p.end = p.time + len;
      p.bytes = 1000.0 * len;  // 8 kbit/s
      p.packets = 10.0 * len;
      p.flows = 1.0 * len;
      p.transactions = 2.0 * len;
      pts.push_back(p);
    }
    query::TrafficOptions o;
    o.utc = true;
    return query::traffic_svg(pts, o);
  };
  for (uint32_t len : {1u, 5u}) {
    std::string s = svg_of(len, 60, 20, 30);
    EXPECT_NE(s.find(": 8.0 kbit/s, 10.0 pkt/s, 1.00 flows/s, " + std::to_string(2 * len) + " transactions</title>"),
              std::string::npos)
        << s;
    // One break in every panel's line: two "M" per path.
    std::smatch m;
    std::string d = s.substr(s.find("<path"));
    ASSERT_TRUE(std::regex_search(d, m, std::regex("d=\"([^\"]*)\"")));
    std::string path = m[1];
    EXPECT_EQ(std::count(path.begin(), path.end(), 'M'), 2) << path;
    EXPECT_NE(s.find("interval " + std::to_string(len) + " s"), std::string::npos);
  }
  // The last interval, cut short at termination, counts over its own length.
  std::vector<query::IntervalPoint> pts(2);
  pts[0].time = 1270000200, pts[0].end = 1270000500, pts[0].bytes = 300000;
  pts[1].time = 1270000500, pts[1].end = 1270000530, pts[1].bytes = 30000;
  query::TrafficOptions o;
  o.utc = true;
  std::string s = query::traffic_svg(pts, o);
  EXPECT_NE(s.find("01:55:00 to 01:55:30: 8.0 kbit/s"), std::string::npos) << s;
  EXPECT_NE(s.find("01:50:00 to 01:55:00: 8.0 kbit/s"), std::string::npos) << s;
}

}  // namespace
