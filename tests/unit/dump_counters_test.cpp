// The operator's counters: the per-dump line, the Prometheus stats file and
// its atomic replacement, the kernel's queue drops, the message limiter.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/dump_counters.h"
#include "base/message_limiter.h"
#include "collector/socket_drops.h"
#include "collector/status_lines.h"
#include "metrics/collector_stats.h"
#include "metrics/prometheus_text.h"

namespace {

DumpCounters sample(uint64_t base) {
  DumpCounters c;
  c.datagrams = base + 1;
  c.records = base + 2;
  c.kept = base + 3;
  c.table_full = base + 4;
  c.allocation = base + 5;
  c.ineligible_template = base + 6;
  c.unknown_template = base + 7;
  c.unsupported_version = base + 8;
  c.truncated = base + 9;
  c.exporter_table_full = base + 10;
  c.malformed = base + 11;
  c.exporters = base + 12;
  c.kernel_drops = base + 13;
  c.suppressed = base + 14;
  c.hooks_dropped = base + 15;
  c.hooks_failed = base + 16;
  return c;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(CountersLine, EveryFigureWithUtcTimeAndFile) {
  // 2026-12-16 19:05:07 UTC, whatever the local zone
  setenv("TZ", "America/New_York", 1);
  tzset();
  const std::string line = dump_line("qx_nf", 1797447907, sample(0), 0.25, "out/pkt_6941AE63");
  EXPECT_EQ(line,
            "2026-12-16T19:05:07Z qx_nf dump: datagrams=1 records=2 kept=3 table_full=4 "
            "allocation=5 ineligible_template=6 unknown_template_flowsets=7 "
            "unsupported_version=8 truncated=9 exporter_table_full=10 malformed=11 exporters=12 "
            "kernel_drops=13 suppressed=14 dump_seconds=0.250 file=out/pkt_6941AE63\n");
  // with an alert or dump command configured, its runs dropped and failed
  DumpCounters hooked = sample(0);
  hooked.hooks = true;
  EXPECT_NE(dump_line("qx_nf", 0, hooked, 0, "f").find(
                " suppressed=14 hooks_dropped=15 hooks_failed=16 dump_seconds="),
            std::string::npos);
  EXPECT_NE(dump_line("quorix_nf", 0, DumpCounters{}, 0, "").find(" file=-\n"),
            std::string::npos);
  // an allow list in force adds its figure among the whole-datagram drops
  DumpCounters listed = sample(0);
  listed.allow_list = true;
  listed.not_allowed = 15;
  EXPECT_NE(dump_line("qx_nf", 0, listed, 0, "f").find(" malformed=11 not_allowed=15 exporters=12 "),
            std::string::npos);
  EXPECT_EQ(interval_line("quorix_nf", 0, DumpCounters{}).rfind(
                "1970-01-01T00:00:00Z quorix_nf interval so far: datagrams=0 ", 0),
            0u);
  unsetenv("TZ");
  tzset();
}

// Sampling on adds its figures at the end of the line and to the stats
// file; off (above) they carry none of it.
TEST(CountersLine, SamplingFiguresOnlyWhenOn) {
  DumpCounters c = sample(0);
  c.sampling = true;
  c.options_records = 21, c.scaled = 22, c.rate_default = 23, c.rate_forced = 24;
  c.rate_unknown = 25, c.options_ignored = 26;
  EXPECT_NE(dump_line("quorix_nf", 0, c, 0, "f").find(
                " suppressed=14 options_records=21 scaled=22 rate_default=23 rate_forced=24 "
                "rate_unknown=25 options_ignored=26 dump_seconds="),
            std::string::npos);
  CounterTotals t;
  t.sum.add(c);
  const std::string text = prometheus_text("quorix_nf", t);
  for (const char* want :
       {"quorix_options_records_total{collector=\"quorix_nf\"} 21\n",
        "quorix_sampled_records_total{collector=\"quorix_nf\",cause=\"scaled\"} 22\n",
        "quorix_sampled_records_total{collector=\"quorix_nf\",cause=\"rate_unknown\"} 25\n",
        "quorix_options_ignored_total{collector=\"quorix_nf\"} 26\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  t.sum.sampling = false;
  EXPECT_EQ(prometheus_text("quorix_nf", t).find("options"), std::string::npos);
}

// Each counter of the table reaches the line, the stats file and the dump
// command's environment under the names its row gives, each name once.
TEST(CounterTable, EveryRowReachesItsOutputsUnderItsNames) {
  std::set<std::string> line_names, samples, envs;
  for (const CounterField& f : kCounterFields) {
    DumpCounters c;
    c.allow_list = c.hooks = c.ipv6 = c.sampling = true;
    c.*f.member = 987654321;
    EXPECT_TRUE(line_names.insert(f.line_name).second) << f.line_name;
    EXPECT_NE(dump_line("qx_nf", 0, c, 0, "f").find(std::string(" ") + f.line_name + "=987654321 "),
              std::string::npos)
        << f.line_name;
    CounterTotals t;
    t.sum = c;
    const std::string text = prometheus_text("qx_nf", t);
    if (f.metric != nullptr) {
      std::string sample = std::string(f.metric) + "{collector=\"qx_nf\"" +
                           (f.cause ? std::string(",cause=\"") + f.cause + "\"" : "") + "}";
      EXPECT_TRUE(samples.insert(sample).second) << sample;
      EXPECT_NE(text.find("\n" + sample + " 987654321\n"), std::string::npos) << sample;
      EXPECT_NE(text.find(std::string("# TYPE ") + f.metric + " " + f.type + "\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(text.find("987654321"), std::string::npos) << f.line_name;
    }
    HookEnv env;
    add_counters_env(c, &env);
    bool passed = false;
    for (const auto& [name, value] : env) passed |= value == "987654321";
    EXPECT_EQ(passed, f.env != nullptr) << f.line_name;
    if (f.env != nullptr) {
      EXPECT_TRUE(envs.insert(f.env).second) << f.env;
    }
  }
}

TEST(CountersTotals, SumsIntervalsButTakesTheExporterLevel) {
  DumpCounters t;
  t.add(sample(0));
  t.add(sample(100));
  EXPECT_EQ(t.datagrams, 1u + 101u);
  EXPECT_EQ(t.malformed, 11u + 111u);
  EXPECT_EQ(t.suppressed, 14u + 114u);
  EXPECT_EQ(t.hooks_failed, 16u + 116u);
  EXPECT_EQ(t.exporters, 112u);
}

TEST(StatsFile, PrometheusExposition) {
  CounterTotals t;
  t.sum = sample(1000);
  t.dumps = 3;
  t.last_dump_seconds = 0.5;
  t.last_dump_time = 1797447907;
  t.start_time = 1797447000;
  const std::string text = prometheus_text("qx_nf", t);
  for (const char* want : {
           "# TYPE quorix_datagrams_received_total counter\n",
           "quorix_datagrams_received_total{collector=\"qx_nf\"} 1001\n",
           "quorix_records_decoded_total{collector=\"qx_nf\"} 1002\n",
           "quorix_records_kept_total{collector=\"qx_nf\"} 1003\n",
           "quorix_records_dropped_total{collector=\"qx_nf\",cause=\"table_full\"} 1004\n",
           "quorix_records_dropped_total{collector=\"qx_nf\",cause=\"allocation\"} 1005\n",
           "quorix_records_dropped_total{collector=\"qx_nf\",cause=\"ineligible_template\"} 1006\n",
           "quorix_flowsets_dropped_total{collector=\"qx_nf\",cause=\"unknown_template\"} 1007\n",
           "quorix_datagrams_dropped_total{collector=\"qx_nf\",cause=\"unsupported_version\"} 1008\n",
           "quorix_datagrams_dropped_total{collector=\"qx_nf\",cause=\"truncated\"} 1009\n",
           "quorix_datagrams_dropped_total{collector=\"qx_nf\",cause=\"exporter_table_full\"} 1010\n",
           "quorix_datagrams_dropped_total{collector=\"qx_nf\",cause=\"malformed\"} 1011\n",
           "# TYPE quorix_exporters gauge\nquorix_exporters{collector=\"qx_nf\"} 1012\n",
           "quorix_kernel_receive_drops_total{collector=\"qx_nf\"} 1013\n",
           "quorix_messages_suppressed_total{collector=\"qx_nf\"} 1014\n",
           "quorix_dumps_total{collector=\"qx_nf\"} 3\n",
           "quorix_last_dump_duration_seconds{collector=\"qx_nf\"} 0.500000\n",
           "quorix_last_dump_timestamp_seconds{collector=\"qx_nf\"} 1797447907\n",
           "quorix_start_timestamp_seconds{collector=\"qx_nf\"} 1797447000\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  // every sample line is "name{labels} value", each family announced once before its samples
  std::istringstream in(text);
  std::string line, family;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      family = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line[0] == '#') continue;
    EXPECT_EQ(line.rfind(family + "{", 0), 0u) << line;
    EXPECT_NE(line.find("} "), std::string::npos) << line;
  }
  EXPECT_NE(prometheus_text("a\"b\\c", t).find("collector=\"a\\\"b\\\\c\""), std::string::npos);
}

TEST(StatsFile, ReplacedWholeLeavingNoTemporaryFile) {
  char tmpl[] = "/tmp/qx_stats_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/qx.prom";
  ASSERT_FALSE(write_stats_file(path, "first\n"));
  ASSERT_FALSE(write_stats_file(path, "second\n"));
  EXPECT_EQ(slurp(path), "second\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(system(("test $(ls -A " + dir + " | wc -l) -eq 1").c_str()), 0) << "stray files";

  // a directory that is not there: reported, nothing written
  std::string err = stats_file_error(write_stats_file(dir + "/no/qx.prom", "x"));
  EXPECT_NE(err.find(dir + "/no/"), std::string::npos) << err;
  // a directory in the way of the final name: the old content stays, no temporary remains
  ASSERT_EQ(mkdir((dir + "/taken").c_str(), 0755), 0);
  qx::FileIoError e = write_stats_file(dir + "/taken", "x");
  EXPECT_TRUE(e);
  EXPECT_NE(stats_file_error(e).find("taken"), std::string::npos) << stats_file_error(e);
  EXPECT_EQ(system(("test $(ls -A " + dir + " | wc -l) -eq 2").c_str()), 0) << "stray files";
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST(KernelDrops, ReadForOwnSocket) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  uint64_t drops = 99;
  EXPECT_TRUE(socket_queue_drops(fd, &drops));
  EXPECT_EQ(drops, 0u);
  close(fd);
  EXPECT_FALSE(socket_queue_drops(0, &drops)) << "not a UDP socket";
}

TEST(MessageLimiter, OncePerSourceAndKindPerInterval) {
  MessageLimiter m(2);  // two sources a kind
  EXPECT_TRUE(m.allow(MessageLimiter::kUnsupportedVersion, 1));
  EXPECT_FALSE(m.allow(MessageLimiter::kUnsupportedVersion, 1));
  EXPECT_TRUE(m.allow(MessageLimiter::kTooManyTemplates, 1));
  EXPECT_TRUE(m.allow(MessageLimiter::kTooManyTemplates, 1, 7));  // another exporter
  // a third source finds its kind's room full: suppressed, not remembered
  EXPECT_FALSE(m.allow(MessageLimiter::kTooManyTemplates, 2));
  EXPECT_FALSE(m.allow(MessageLimiter::kTooManyTemplates, 2));
  // the other kinds keep their room
  EXPECT_TRUE(m.allow(MessageLimiter::kUnsupportedVersion, 2));
  EXPECT_FALSE(m.allow(MessageLimiter::kUnsupportedVersion, 3));
  EXPECT_EQ(m.overflow_lines(),
            (std::vector<std::string>{
                "unsupported version: 1 more message suppressed this interval, beyond the 2 "
                "sources named\n",
                "too many templates: 2 more messages suppressed this interval, beyond the 2 "
                "sources named\n"}));
  EXPECT_EQ(m.take_suppressed(), 4u);
  EXPECT_EQ(m.take_suppressed(), 0u);
  m.new_interval();
  EXPECT_TRUE(m.overflow_lines().empty());
  EXPECT_TRUE(m.allow(MessageLimiter::kUnsupportedVersion, 1));
  EXPECT_TRUE(m.allow(MessageLimiter::kUnsupportedVersion, 2));
  EXPECT_FALSE(m.allow(MessageLimiter::kUnsupportedVersion, 2));
  EXPECT_EQ(m.take_suppressed(), 1u);

  // a different message from the same source is not hidden by the first;
  // an IPv6 source is not the IPv4 one of the same low bytes
  m.new_interval();
  EXPECT_TRUE(m.allow(MessageLimiter::kUnsupportedVersion, 1, 0, 9));
  EXPECT_TRUE(m.allow(MessageLimiter::kUnsupportedVersion, 1, 0, 8));
  EXPECT_FALSE(m.allow(MessageLimiter::kUnsupportedVersion, 1, 0, 8));
  qx::Addr6 v6;
  ASSERT_TRUE(qx::Addr6::parse("::1", &v6));
  EXPECT_TRUE(m.allow(MessageLimiter::kNotAllowed, 1));
  EXPECT_TRUE(m.allow(MessageLimiter::kNotAllowed, DatagramSender::ipv6(v6)));
  EXPECT_FALSE(m.allow(MessageLimiter::kNotAllowed, DatagramSender::ipv6(v6, 999)));  // the port
}

// A flood of spoofed refused sources fills its own kind's room only: a later
// message of another kind is printed, and the overflow is told once.
TEST(MessageLimiter, FloodOfOneKindLeavesRoomForTheOthers) {
  MessageLimiter big(4096);
  int printed = 0;
  for (uint32_t a = 0; a < 100000; ++a) printed += big.allow(MessageLimiter::kNotAllowed, a);
  EXPECT_EQ(printed, 4096);
  EXPECT_TRUE(big.allow(MessageLimiter::kUnsupportedVersion, 5, 0, 10));
  EXPECT_EQ(big.overflow_lines(),
            std::vector<std::string>{"not in the allow list: 95904 more messages suppressed this "
                                     "interval, beyond the 4096 sources named\n"});
  EXPECT_EQ(big.take_suppressed(), 100000u - 4096u);
}

}  // namespace
