// qx_expire on a directory a running collector writes into: old final logs
// go oldest first until the limits hold; the working log, the newest final
// log and names that only resemble final logs stay.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/unit_file.h"

namespace {

const std::string qx_expire = e2e::program_path("qx_expire");

bool exists(const std::string& p) {
  struct stat sb;
  return lstat(p.c_str(), &sb) == 0;
}

std::string name_at(const char* prefix, uint32_t t, const char* suffix = "") {
  char b[64];
  snprintf(b, sizeof b, "%s_%08X%s", prefix, t, suffix);
  return b;
}

// The paths a run names in its "removed PATH (" lines.
std::vector<std::string> removed_paths(const std::string& out) {
  std::vector<std::string> paths;
  std::regex line("removed (\\S+) \\(");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) paths.push_back((*it)[1]);
  return paths;
}

// The collector's final logs: regular files of the exact names only.
std::vector<std::string> finals(const e2e::Collector& c) {
  std::vector<std::string> out;
  struct stat sb;
  for (const std::string& f : c.final_logs())
    if (std::regex_search(f, std::regex("/pkt_[0-9A-F]{8}$")) && lstat(f.c_str(), &sb) == 0 &&
        S_ISREG(sb.st_mode))
      out.push_back(f);
  return out;
}

TEST(QxExpireE2E, KeepsALiveDumpDirectoryWithinItsLimits) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.interval = 1;
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  e2e::V5Record rec;
  rec.src = 0x0A000001;
  rec.dst = 0xC0A80102;
  rec.bytes = 1500;
  rec.packets = 3;
  rec.proto = 6;
  c.send(e2e::make_v5({rec, rec}));
  ASSERT_TRUE(c.wait_for_final_logs(3)) << c.err();
  std::vector<std::string> live = c.final_logs();
  std::string sample = e2e::read_file(live.front());
  ASSERT_FALSE(sample.empty());

  // History: copies of a real dump under the names of 10, 5 and 2 days ago.
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  std::string d10 = dir.write(name_at("pkt", now - 10 * 86400), sample);
  std::string d5 = dir.write(name_at("pkt", now - 5 * 86400), sample);
  std::string d2 = dir.write(name_at("pkt", now - 2 * 86400), sample);
  // Names that only resemble final logs, all "older" than everything.
  std::vector<std::string> decoys = {
      dir.write("pkt_0badcafe", sample),     dir.write("pkt_0BADCAFE.gz", sample),
      dir.write("pkt_0BADCAFE~", sample),    dir.write("pkt_0BADCAF", sample),
      dir.write("pkt_0BADCAFE0", sample),    dir.write("pkt-0BADCAFE", sample),
      dir.write("_0BADCAFE", sample),        dir.write(".pkt_0BADCAFF.swp", sample)};
  ASSERT_EQ(mkdir(dir.file("pkt_0BADCAF0").c_str(), 0755), 0);
  decoys.push_back(dir.file("pkt_0BADCAF0"));
  e2e::TempDir elsewhere;
  std::string target = elsewhere.write("kept", sample);
  ASSERT_EQ(symlink(target.c_str(), dir.file("pkt_0BADCAF1").c_str()), 0);
  decoys.push_back(dir.file("pkt_0BADCAF1"));

  // Age: the 10- and 5-day-old copies go, oldest first, the 2-day one stays.
  e2e::RunResult r = e2e::run_program(qx_expire, {"--max-age", "3d", dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("removed " + d10 + " ("), 0u) << r.out;
  EXPECT_NE(r.out.find("removed " + d5 + " ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("qx_expire: 2 file(s) removed, " + std::to_string(2 * sample.size()) + " bytes;"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(exists(d10));
  EXPECT_FALSE(exists(d5));
  EXPECT_TRUE(exists(d2));

  // A dry run names the files and removes nothing.
  r = e2e::run_program(qx_expire, {"-n", "--max-size", "0", dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("would remove " + d2 + " ("), 0u) << r.out;
  EXPECT_TRUE(exists(d2));

  // Size: room for about two dumps; the collector keeps writing meanwhile.
  std::string budget = std::to_string(2 * sample.size() + sample.size() / 2);
  r = e2e::run_program(qx_expire, {"--max-size", budget, "--max-age=", dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(d2));
  // Files that appear after the run add to the total; the run's own view
  // is within the budget.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("final log\\(s\\) kept, ([0-9]+) bytes\n$"))) << r.out;
  EXPECT_LE(std::stoull(m[1]), std::stoull(budget)) << r.out;
  std::vector<std::string> left = finals(c);
  EXPECT_FALSE(left.empty());

  // No room at all: everything but the newest goes; the working log stays.
  ASSERT_EQ(c.stop(), 0) << c.err();
  std::string work = dir.write("working.log", "");  // as between dumps of a live collector
  left = finals(c);
  ASSERT_GE(left.size(), 1u);
  r = e2e::run_program(qx_expire, {"--max-size", "0", dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(finals(c), std::vector<std::string>{left.back()});
  EXPECT_TRUE(exists(work));
  for (const std::string& d : decoys) EXPECT_TRUE(exists(d)) << d;
  EXPECT_TRUE(exists(target));
}

// A dump prefix narrows the files to one collector's names; a second place
// shares the budget and keeps its own newest file.
TEST(QxExpireE2E, PrefixesSeveralPlacesAndUsageErrors) {
  e2e::TempDir a, b;
  const uint32_t t0 = 1270000200;
  std::string body(1000, 'x');
  for (uint32_t i = 0; i < 4; ++i) {
    a.write(name_at("pkt", t0 + 300 * i), body);
    a.write(name_at("other", t0 + 300 * i), body);
    b.write(name_at("pkt", t0 + 150 + 300 * i), body);
  }
  // 12 files of 1000 bytes; only pkt_ in a counts from a: 8 files, 3000 allowed.
  e2e::RunResult r = e2e::run_program(qx_expire, {"--max-size", "3000", a.file("pkt"), b.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed " + a.file(name_at("pkt", t0)) + " (1000 bytes, 2010-03-31T01:50:00Z)\n" +
                       "removed " + b.file(name_at("pkt", t0 + 150)) + " (1000 bytes, 2010-03-31T01:52:30Z)\n" +
                       "removed " + a.file(name_at("pkt", t0 + 300)) + " (1000 bytes, 2010-03-31T01:55:00Z)\n" +
                       "removed " + b.file(name_at("pkt", t0 + 450)) + " (1000 bytes, 2010-03-31T01:57:30Z)\n" +
                       "removed " + a.file(name_at("pkt", t0 + 600)) + " (1000 bytes, 2010-03-31T02:00:00Z)\n" +
                       "qx_expire: 5 file(s) removed, 5000 bytes; 3 final log(s) kept, 3000 bytes\n");
  for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(exists(a.file(name_at("other", t0 + 300 * i))));

  struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{a.path()}, 2, "no limit given"},
      {{"--max-size=", "--max-age=", a.path()}, 2, "no limit given"},
      {{"--max-size", "12X", a.path()}, 2, "--max-size: not a size: 12X"},
      {{"--max-age", "30", a.path()}, 2, "--max-age: not an age: 30"},
      {{"--max-age", "1d"}, 2, "no dump directory given"},
      {{"--max-age", "1d", a.file("absent/pkt")}, 1, "cannot read directory"},
  };
  for (const auto& c : cases) {
    r = e2e::run_program(qx_expire, c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Two runs at once (the hourly timer and one started by hand) over a
// directory of many files, while an operator removes files of a third
// series: both succeed and between them remove each old file once.
TEST(QxExpireE2E, OverlappingRunsBothSucceed) {
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  for (int round = 0; round < 3; ++round) {
    e2e::TempDir dir;
    std::set<std::string> old_files, young_files;
    std::vector<std::string> stray;
    for (uint32_t i = 0; i < 600; ++i) {
      uint32_t t = now - 14 * 86400 + i * 2016 + 1008;  // 14 days ago up to now, none at 7 days
      bool old = t + 7 * 86400 < now;
      (old ? old_files : young_files).insert(dir.write(name_at("pkt", t), "x"));
      (old ? old_files : young_files).insert(dir.write(name_at("six", t, ".v6"), "y"));
      stray.push_back(dir.write(name_at("tmp", t), "z"));
    }
    auto run = [&] { return e2e::run_program(qx_expire, {"--max-age", "7d", dir.path()}); };
    auto first = std::async(std::launch::async, run);
    auto second = std::async(std::launch::async, run);
    for (size_t i = 0; i + 1 < stray.size(); ++i) unlink(stray[i].c_str());
    e2e::RunResult a = first.get(), b = second.get();
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.err + b.err, "");
    std::vector<std::string> removed = removed_paths(a.out), more = removed_paths(b.out);
    removed.insert(removed.end(), more.begin(), more.end());
    std::multiset<std::string> once(removed.begin(), removed.end());
    // the stray series' last file may be older than 7 days: it goes too
    once.erase(stray.back());
    EXPECT_EQ(once, std::multiset<std::string>(old_files.begin(), old_files.end())) << "round " << round;
    for (const std::string& f : old_files) EXPECT_FALSE(exists(f)) << f;
    for (const std::string& f : young_files) EXPECT_TRUE(exists(f)) << f;
  }
}

// The IPv6 series (<prefix6>_XXXXXXXX.v6) expires by the same rules and the
// same budget, run as the packaged unit runs it from an instance's settings,
// where --prefix6 sits among the collector's further options.
TEST(QxExpireE2E, Ipv6SeriesExpiresThroughThePackagedUnit) {
  e2e::TempDir dir;
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  const uint32_t day = 86400;
  const std::string body(1000, 'x');
  std::string v4_old = dir.write(name_at("pkt", now - 20 * day), body);
  std::string v4_new = dir.write(name_at("pkt", now - 1 * day), body);
  // the IPv4 prefix's own .v6 files (a collector given the same prefix for both)
  std::string v4s_v6_old = dir.write(name_at("pkt", now - 20 * day, ".v6"), body);
  std::string v4s_v6_new = dir.write(name_at("pkt", now - 2 * day, ".v6"), body);
  std::vector<std::string> v6_old;
  for (int d = 20; d >= 10; --d) v6_old.push_back(dir.write(name_at("six", now - d * day, ".v6"), body));
  std::string v6_3d = dir.write(name_at("six", now - 3 * day, ".v6"), body);
  std::string v6_2d = dir.write(name_at("six", now - 2 * day, ".v6"), body);
  std::string work6 = dir.write("six.work", body);
  std::string other = dir.write(name_at("other", now - 20 * day, ".v6"), body);  // no place names it
  std::string decoy = dir.write(name_at("six", now - 20 * day, ".V6"), body);

  std::map<std::string, std::string> conf = {
      {"QX_PREFIX", dir.file("pkt")},
      {"QX_OPTIONS", "--allow /etc/quorix/v9.allow --prefix6 " + dir.file("six") + " --working-log6 " + work6},
      {"QX_EXPIRE_MAX_SIZE", ""},
      {"QX_EXPIRE_MAX_AGE", "7d"}};
  std::vector<std::string> argv = e2e::unit_command(e2e::unit_text("qx_expire@.service"), "v9", conf);
  ASSERT_FALSE(argv.empty());
  e2e::RunResult r = e2e::run_program(argv.front(), {argv.begin() + 1, argv.end()});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  std::vector<std::string> gone = {v4_old, v4s_v6_old};
  gone.insert(gone.end(), v6_old.begin(), v6_old.end());
  std::vector<std::string> removed = removed_paths(r.out);
  std::sort(removed.begin(), removed.end());
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(removed, gone) << r.out;
  for (const std::string& f : gone) EXPECT_FALSE(exists(f)) << f;
  for (const std::string& f : {v4_new, v4s_v6_new, v6_3d, v6_2d, work6, other, decoy}) EXPECT_TRUE(exists(f)) << f;

  // One budget over both series: 4000 bytes of final logs kept by the
  // prefixes, room for 3000; the oldest, an IPv6 file, goes.
  r = e2e::run_program(qx_expire, {"--max-size", "3000", "--collector-options", "--prefix6=" + dir.file("six"),
                                   dir.file("pkt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(removed_paths(r.out), std::vector<std::string>{v6_3d}) << r.out;

  // A whole directory: the newest file of each series stays, even when old.
  r = e2e::run_program(qx_expire, {"--max-size", "0", dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(removed_paths(r.out), std::vector<std::string>{}) << r.out;
  for (const std::string& f : {v4_new, v4s_v6_new, v6_2d, other}) EXPECT_TRUE(exists(f)) << f;
}

}  // namespace
