// The stats files as their consumers read them: Debian's node exporter with
// its text-file collector serves a running collector's and a loader's files
// (every quorix and qx_load series, no scrape error), and promtool accepts
// each file.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/clickhouse_server.h"
#include "tests/e2e/harness.h"

namespace {

using chtest::read_file;

// The metric names of a text-format file (the samples, not the comments).
std::set<std::string> metric_names(const std::string& text) {
  // The set collapses series that differ only in their labels into one name.
  std::set<std::string> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The name is the text before the first '{' or space, so
    // quorix_records_kept_total{collector="x"} 5 gives quorix_records_kept_total.
    names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

// Whether /metrics has a sample of name.
bool has_series(const std::string& metrics, const std::string& name) {
  // The leading newline stops a match at the end of a longer name, and the trailing '{' or space
  // stops a match at the start of one, so only a whole name at the start of a line counts.
  return metrics.find("\n" + name + "{") != std::string::npos || metrics.find("\n" + name + " ") != std::string::npos;
}

TEST(MetricsE2E, NodeExporterAndPromtoolReadTheStatsFiles) {
  const std::string exporter = chtest::find_program("prometheus-node-exporter");
  const std::string promtool = chtest::find_program("promtool");
  const std::string curl = chtest::find_program("curl");
  ASSERT_FALSE(exporter.empty() || promtool.empty() || curl.empty())
      << "install prometheus-node-exporter, prometheus (promtool) and curl (scripts/packages.sh)";
  e2e::TempDir dir, stats;
  chtest::Server server(dir.file("clickhouse"));
  ASSERT_TRUE(server.start()) << server.log();

  // A running collector with its stats file, after a dump with traffic in it.
  e2e::CollectorOptions opts;
  // A one-second interval makes dumps and stats-file updates come quickly.
  opts.interval = 1;
  // The stats file goes in the directory the exporter's text-file collector later reads.
  opts.named = {"--stats-file=" + stats.file("quorix-edge.prom"), "--instance=edge"};
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.err();
  e2e::V5Record rec;
  rec.src = 0x0A000001;
  rec.dst = 0xC0A80102;
  rec.bytes = 1500;
  rec.packets = 3;
  rec.proto = 6;
  c.send(e2e::make_v5({rec}));
  ASSERT_TRUE(c.wait_for_final_logs(2)) << c.err();
  // The loader runs only once the stats file shows the datagram counter, so the collector's file
  // is complete enough to check.
  ASSERT_TRUE(chtest::wait_until([&] { return read_file(stats.file("quorix-edge.prom")).find(
                                                  "quorix_datagrams_received_total") != std::string::npos; },
                                 30));

  // The loader's file after loading those dumps.
  e2e::RunResult r = e2e::run_program(
      e2e::program_path("qx_load"),
      {"--url", server.url(), "--database", "metrics", "--init-schema", "--instance", "edge", "--state",
       dir.file("load.state"), "--stats-file", stats.file("qx_load.prom"), "--once", dir.path()},
      {}, 300);
  ASSERT_EQ(r.status, 0) << r.err;

  // promtool reads each file on standard input through sh -c; a nonzero status fails the check for
  // that file.
  for (const char* f : {"quorix-edge.prom", "qx_load.prom"}) {
    r = e2e::run_program("/bin/sh", {"-c", promtool + " check metrics < '" + stats.file(f) + "'"});
    EXPECT_EQ(r.status, 0) << f << ":\n" << r.out << r.err << read_file(stats.file(f));
  }

  const int port = chtest::free_tcp_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  chtest::Process node;
  // With the defaults disabled, only the text-file collector runs over the stats directory, so
  // both .prom files are served in one scrape.
  ASSERT_TRUE(node.start(exporter,
                         {"--web.listen-address=127.0.0.1:" + std::to_string(port), "--collector.disable-defaults",
                          "--collector.textfile", "--collector.textfile.directory=" + stats.path()},
                         dir.file("exporter.log")));
  std::string metrics;
  // curl -sf fails on an HTTP error status, so the wait ends only once the exporter serves
  // /metrics.
  ASSERT_TRUE(chtest::wait_until(
      [&] {
        e2e::RunResult g = e2e::run_program(curl, {"-sf", url});
        metrics = g.out;
        return g.status == 0;
      },
      30))
      << read_file(dir.file("exporter.log"));
  EXPECT_TRUE(has_series(metrics, "node_textfile_scrape_error")) << metrics;
  // A scrape error of 0 means the exporter parsed both files.
  EXPECT_NE(metrics.find("\nnode_textfile_scrape_error 0\n"), std::string::npos)
      << read_file(dir.file("exporter.log")) << metrics;
  std::set<std::string> names = metric_names(read_file(stats.file("quorix-edge.prom")));
  std::set<std::string> load_names = metric_names(read_file(stats.file("qx_load.prom")));
  // These lower bounds keep the loop below from passing on an empty or nearly empty file.
  EXPECT_GT(names.size(), 5u);
  EXPECT_GT(load_names.size(), 3u);
  names.insert(load_names.begin(), load_names.end());
  // Every name from either file must appear in the scrape.
  for (const std::string& n : names) EXPECT_TRUE(has_series(metrics, n)) << n;
  node.signal(SIGTERM);
  EXPECT_NE(node.wait_exit(30), -1);
  EXPECT_EQ(c.stop(), 0);
}

}  // namespace
