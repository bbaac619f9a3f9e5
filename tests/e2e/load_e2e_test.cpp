// qx_load end to end: real collectors write dump files from datagrams on
// loopback, qx_load puts them into a real ClickHouse server (started once for
// all tests here, each test in its own database), and what the server then
// answers must equal what qx_dump answers over the same files: row counts,
// sums, the top 10. Faults: the server killed in mid-load, the loader killed
// in mid-load (SIGKILL), a crash between an insert and the state update, a
// damaged file among good ones. IPv6: softflowd exports an IPv6 capture to
// quorix_nf --prefix6, and the .v6 files land in transactions6.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/addr6.h"
#include "load/schema.h"
#include "load/state_file.h"
#include "tests/e2e/capture.h"
#include "tests/e2e/clickhouse_server.h"
#include "tests/e2e/harness.h"

namespace {

using chtest::read_file;
using chtest::wait_until;

class LoadE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_.start(); }
  static void TearDownTestSuite() { server_.stop(); }
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
  }

  // qx_load with the test's server and database, then args.
  e2e::RunResult load(const std::string& db, std::vector<std::string> args,
                      const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> all = {"--url", server_->url(), "--database", db};
    all.insert(all.end(), args.begin(), args.end());
    return e2e::run_program(e2e::program_path("qx_load"), all, env, 300);
  }
  void init_schema(const std::string& db) {
    e2e::RunResult r = load(db, {"--init-schema"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string q(const std::string& sql) { return server_->query(sql); }

  static inline chtest::SharedServer server_;
};

e2e::V5Record record(uint32_t k) {
  e2e::V5Record r;
  r.src = 0x0A000000 + k % 23;
  r.dst = 0xC0A80100 + k % 7;
  r.sport = static_cast<uint16_t>(1024 + k % 11);
  r.dport = static_cast<uint16_t>(k % 3 == 0 ? 443 : 53);
  r.proto = k % 3 == 0 ? 6 : 17;
  r.packets = 1 + k % 5;
  r.bytes = 40 * r.packets + (k * 37) % 1400;
  r.in_if = 1 + k % 2;
  r.tos = static_cast<uint8_t>(k % 2 * 8);
  return r;
}

// Runs the collector `files` times over the same directory, sending
// datagrams of records each time and stopping it: one final log per run.
void collect(const e2e::TempDir& dir, const std::string& program, int files, uint32_t seed) {
  e2e::CollectorOptions opts;
  opts.program = program;
  opts.conf = e2e::write_config(dir);
  uint32_t seq = 1;
  for (int f = 0; f < files; ++f) {
    e2e::Collector c(dir, opts);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    for (uint32_t d = 0; d < 6; ++d) {
      std::vector<e2e::V5Record> recs;
      for (uint32_t i = 0; i < 20; ++i) recs.push_back(record(seed + f * 1000 + d * 20 + i));
      if (program == "qx_nf") {
        c.send(e2e::make_v5(recs, seq));
      } else {
        c.send(e2e::make_v9(recs, seq, 7));
      }
      seq += program == "qx_nf" ? 20 : 1;
    }
    ASSERT_TRUE(c.wait_drained());
    ASSERT_EQ(c.stop(), 0) << c.err();
    ASSERT_TRUE(wait_until([&] { return c.final_logs().size() >= static_cast<size_t>(f + 1); }, 30));
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// qx_dump's "total:" line over dirs.
std::string qx_dump_total(const std::vector<std::string>& dirs) {
  std::vector<std::string> args = {"--top", "10", "--by", "src"};
  args.insert(args.end(), dirs.begin(), dirs.end());
  e2e::RunResult r = e2e::run_program(e2e::program_path("qx_dump"), args);
  EXPECT_EQ(r.status, 0) << r.err;
  size_t p = r.out.find("total: ");
  return p == std::string::npos ? r.out : r.out.substr(p, r.out.find('\n', p) - p);
}

// qx_dump's top 10 sources by bytes as "src,transactions,flows,packets,bytes" rows.
std::vector<std::string> qx_dump_top(const std::vector<std::string>& dirs) {
  std::vector<std::string> args = {"--top", "10", "--by", "src", "--format", "csv"};
  args.insert(args.end(), dirs.begin(), dirs.end());
  e2e::RunResult r = e2e::run_program(e2e::program_path("qx_dump"), args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows = lines_of(r.out);
  if (!rows.empty()) rows.erase(rows.begin());
  return rows;
}

size_t qx_dump_count(const std::vector<std::string>& dirs, const std::string& type) {
  std::vector<std::string> args = {"--type", type, "--format", "csv"};
  args.insert(args.end(), dirs.begin(), dirs.end());
  e2e::RunResult r = e2e::run_program(e2e::program_path("qx_dump"), args);
  EXPECT_EQ(r.status, 0) << r.err;
  return lines_of(r.out).size() - 1;
}

std::string ch_total(chtest::Server* s, const std::string& db, const std::string& where = "1") {
  return "total: " +
         s->query("SELECT concat(toString(count()), ' transactions, ', toString(sum(flows)), ' flows, ', "
                  "toString(sum(packets)), ' packets, ', toString(sum(bytes)), ' bytes') FROM " +
                  db + ".transactions WHERE " + where);
}

std::vector<std::string> ch_top(chtest::Server* s, const std::string& db) {
  std::string out = s->query(
      "SELECT concat(IPv4NumToString(src), ',', toString(count()), ',', toString(sum(flows)), ',', "
      "toString(sum(packets)), ',', toString(sum(bytes))) FROM " +
      db + ".transactions GROUP BY src ORDER BY sum(bytes) DESC, src LIMIT 10 FORMAT TSVRaw");
  return lines_of(out);
}

// No line of any file stored twice.
std::string repeated_lines(chtest::Server* s, const std::string& db) {
  return s->query("SELECT count() FROM (SELECT file, line, count() AS c FROM " + db +
                  ".transactions GROUP BY file, line HAVING c > 1)");
}

std::vector<std::string> synthetic_lines(uint32_t t, uint32_t n, uint32_t salt) {
  std::vector<std::string> lines;
  char buf[200];
  snprintf(buf, sizeof buf, "CR%x%x%x|NL7F000001|\n", 0x1234567u + salt, t - 60, 0x7654321u);
  lines.push_back(buf);
  std::vector<std::string> tx;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k = salt * 7919 + i;
    snprintf(buf, sizeof buf, "TI%08X|BY%u|PK%u|FL1|SI%08X|DI%08X|SP%X|DP%X|PR6|TS0|DU1", t - 60 + i % 60,
             100 + k % 9000, 1 + k % 9, 0x0A000000 + k % 97, 0xC0A80000 + k % 13, 1024 + k % 50, 80u);
    tx.push_back(buf);
  }
  std::sort(tx.begin(), tx.end());
  lines.insert(lines.end(), tx.begin(), tx.end());
  return lines;
}

// count files x lines of synthetic dumps, one minute apart.
void write_synthetic(const std::string& dir, int count, uint32_t lines) {
  const ClientId client{};
  for (int f = 0; f < count; ++f) {
    uint32_t t = 1765000000 + static_cast<uint32_t>(f) * 60;
    chtest::write_dump(dir, t, synthetic_lines(t, lines, static_cast<uint32_t>(f)), client);
  }
}

uint64_t state_loaded(const std::string& state) {
  std::string s = read_file(state);
  uint64_t n = 0;
  for (size_t p = 0; (p = s.find("\nL ", p)) != std::string::npos; ++p) ++n;
  return n;
}

// Rewrites a state file as if the loader had died after the inserts of
// files but before the state said so: they are marked in flight, not loaded.
void mark_in_flight(const std::string& state, const std::vector<std::string>& files) {
  load::StateEntries e;
  std::string why;
  ASSERT_EQ(load::parse_state_text(read_file(state), &e, &why), load::StateForm::whole) << why;
  for (const std::string& f : files) {
    ASSERT_EQ(e.loaded.erase(f), 1u) << f;
    e.in_flight.insert(f);
  }
  chtest::write_file(state, load::state_text(e));
}

TEST_F(LoadE2E, CollectorOutputLoadsOnceAndAnswersAsQxDump) {
  e2e::TempDir v9, v5, state;
  collect(v9, "quorix_nf", 3, 0);
  collect(v5, "qx_nf", 2, 50000);
  std::vector<std::string> dirs = {v9.path(), v5.path()};
  const std::string db = "t_collect";
  init_schema(db);
  // Slices of 25 rows: the 120 transactions of a file go in several inserts.
  std::vector<std::string> args = {"--instance", "edge-1", "--state", state.file("state"), "--once",
                                   "--slice-rows", "25", "--stats-file", state.file("qx_load.prom")};
  args.insert(args.end(), dirs.begin(), dirs.end());
  e2e::RunResult r = load(db, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("loaded 5 file(s)"), std::string::npos) << r.err;

  EXPECT_EQ(ch_total(server_.get(), db), qx_dump_total(dirs));
  EXPECT_EQ(ch_top(server_.get(), db), qx_dump_top(dirs));
  EXPECT_EQ(q("SELECT count() FROM " + db + ".intervals"), std::to_string(qx_dump_count(dirs, "header")));
  EXPECT_EQ(q("SELECT count() FROM " + db + ".exporter_stats"), std::to_string(qx_dump_count(dirs, "exporter")));
  EXPECT_GT(qx_dump_count(dirs, "exporter"), 0u);
  EXPECT_EQ(q("SELECT uniqExact(instance), any(instance) FROM " + db + ".transactions"), "1\tedge-1");
  // Each interval row carries its run's totals; the exporter is the sender.
  EXPECT_EQ(q("SELECT sum(transactions) = (SELECT count() FROM " + db + ".transactions), "
              "min(exporter) = 2130706433 FROM " + db + ".intervals"),
            "1\t1");
  std::string prom = read_file(state.file("qx_load.prom"));
  EXPECT_NE(prom.find("qx_load_files_loaded_total{instance=\"edge-1\"} 5"), std::string::npos) << prom;
  EXPECT_NE(prom.find("qx_load_lag_files{instance=\"edge-1\"} 0"), std::string::npos) << prom;

  // Run again: nothing is sent twice. A new file: only it is loaded.
  r = load(db, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("loaded 0 file(s)"), std::string::npos) << r.err;
  collect(v5, "qx_nf", 1, 90000);
  r = load(db, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("loaded 1 file(s)"), std::string::npos) << r.err;
  EXPECT_EQ(ch_total(server_.get(), db), qx_dump_total(dirs));
  EXPECT_EQ(ch_top(server_.get(), db), qx_dump_top(dirs));
  EXPECT_EQ(repeated_lines(server_.get(), db), "0");
}

// A real exporter: softflowd reads one capture twice, as NetFlow v5 into
// qx_nf and as v9 into quorix_nf; what both collectors wrote loads once, and
// the server answers as qx_dump does over the two directories and holds the
// capture's own byte sums.
TEST_F(LoadE2E, SoftflowdThroughBothCollectorsLoadsAndAnswersAsQxDump) {
  const std::string softflowd = chtest::find_program("softflowd");
  ASSERT_FALSE(softflowd.empty()) << "softflowd is needed (scripts/packages.sh)";
  e2e::TempDir v5, v9, state;
  const std::vector<capture::Flow> flows = capture::capture_flows();
  capture::write_pcap(state.file("traffic.pcap"), flows);
  uint64_t all_bytes = 0, udp_tcp_bytes = 0;
  for (const capture::Flow& f : flows)
    for (uint16_t p : f.payloads) {
      all_bytes += capture::ip_len(f, p);
      if (f.proto != capture::kIcmp) udp_tcp_bytes += capture::ip_len(f, p);
    }
  for (const auto& [program, version, dir] :
       {std::tuple<const char*, int, const e2e::TempDir*>{"qx_nf", 5, &v5},
        std::tuple<const char*, int, const e2e::TempDir*>{"quorix_nf", 9, &v9}}) {
    e2e::CollectorOptions opts;
    opts.program = program;
    opts.conf = e2e::write_config(*dir);
    e2e::Collector c(*dir, opts);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    e2e::RunResult sf =
        e2e::export_capture(softflowd, state.file("traffic.pcap"), "127.0.0.1:" + std::to_string(c.port()), version);
    ASSERT_EQ(sf.status, 0) << sf.out << sf.err;
    ASSERT_TRUE(c.wait_drained());
    ASSERT_EQ(c.stop(), 0) << c.err();
  }
  const std::vector<std::string> dirs = {v5.path(), v9.path()};
  const std::string db = "t_softflowd";
  init_schema(db);
  e2e::RunResult r = load(db, {"--instance", "sf", "--state", state.file("state"), "--once", v5.path(), v9.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ch_total(server_.get(), db), qx_dump_total(dirs));
  EXPECT_EQ(ch_top(server_.get(), db), qx_dump_top(dirs));
  // The capture's own bytes: all of them through v5; through v9 those of TCP
  // and UDP (softflowd's v9 ICMP template carries no ports and is skipped).
  auto bytes_in = [&](const e2e::TempDir& d) {
    return std::stoull(q("SELECT sum(bytes) FROM " + db + ".transactions WHERE file LIKE '" + d.path() + "/%'"));
  };
  EXPECT_EQ(bytes_in(v5), all_bytes);
  EXPECT_EQ(bytes_in(v9), udp_tcp_bytes);
  // Loaded once: a second pass sends nothing.
  r = load(db, {"--instance", "sf", "--state", state.file("state"), "--once", v5.path(), v9.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ch_total(server_.get(), db), qx_dump_total(dirs));
}

TEST_F(LoadE2E, ADamagedFileIsSetAsideAndTheFilesBehindItStillLoad) {
  e2e::TempDir dumps, state;
  write_synthetic(dumps.path(), 4, 40);
  // The second file cut in the middle of a line.
  std::string bad = dumps.path() + "/pkt_" + [] {
    char b[16];
    snprintf(b, sizeof b, "%08X", 1765000060u);
    return std::string(b);
  }();
  std::string bytes = read_file(bad);
  chtest::write_file(bad, bytes.substr(0, bytes.size() / 2 + 3));
  const std::string db = "t_damaged";
  init_schema(db);
  std::vector<std::string> args = {"--instance", "a", "--state", state.file("state"), "--once", dumps.path()};
  e2e::RunResult r = load(db, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("set aside, not loaded: " + bad + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("byte offset"), std::string::npos) << r.err;
  EXPECT_EQ(q("SELECT count(), uniqExact(file) FROM " + db + ".transactions"), "120\t3");
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions WHERE file = '" + bad + "'"), "0");
  EXPECT_NE(read_file(state.file("state")).find("R " + bad + "\t"), std::string::npos);
  // Listed as set aside: not tried again, nothing loaded twice.
  r = load(db, args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("set aside"), std::string::npos) << r.err;
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions"), "120");
}

TEST_F(LoadE2E, AFileInFlightAtACrashIsAskedForAndNotSentAgain) {
  e2e::TempDir dumps, state;
  write_synthetic(dumps.path(), 3, 100);
  const std::string db = "t_inflight";
  init_schema(db);
  std::vector<std::string> args = {"--instance", "a", "--state", state.file("state"), "--once",
                                   "--slice-rows", "30", dumps.path()};
  ASSERT_EQ(load(db, args).status, 0);
  // As if the loader died after the last file's inserts but before the
  // state said so: the file is marked in flight, not loaded.
  std::string last = dumps.path() + "/pkt_6933C3B8";
  mark_in_flight(state.file("state"), {last});
  if (HasFatalFailure()) return;
  e2e::RunResult r = load(db, args);
  ASSERT_EQ(r.status, 0) << r.err;
  // four transaction slices, then the interval row
  EXPECT_NE(r.err.find(last + ": transactions lines 92-101 already in, not sent again"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(last + ": intervals lines 1-1 already in"), std::string::npos) << r.err;
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions"), "300");
  EXPECT_EQ(q("SELECT count() FROM " + db + ".intervals"), "3");
  EXPECT_EQ(state_loaded(state.file("state")), 3u);
  // A file removed from the directory leaves the state file; the rest stay.
  ASSERT_EQ(unlink((dumps.path() + "/pkt_6933C340").c_str()), 0);
  ASSERT_EQ(load(db, args).status, 0);
  EXPECT_EQ(state_loaded(state.file("state")), 2u);
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions"), "300");
}

// The loader (qx_load with args, its log in the state directory) killed
// each time its state file lists stops[i] files loaded, whatever it is doing
// then; a last run is left to finish.
void kill_at_then_finish(const std::vector<std::string>& args, const e2e::TempDir& state,
                         std::initializer_list<uint64_t> stops) {
  for (uint64_t stop_at : stops) {
    chtest::Process loader;
    ASSERT_TRUE(loader.start(e2e::program_path("qx_load"), args, state.file("log")));
    ASSERT_TRUE(wait_until([&] { return state_loaded(state.file("state")) >= stop_at || !loader.running(); }, 120));
    ASSERT_TRUE(loader.running()) << read_file(state.file("log"));
    loader.kill_now();
  }
  chtest::Process loader;
  ASSERT_TRUE(loader.start(e2e::program_path("qx_load"), args, state.file("log")));
  ASSERT_EQ(loader.wait_exit(300), 0) << read_file(state.file("log"));
}

// Every line of files x lines synthetic dumps in dir stored once.
void expect_loaded_once(chtest::Server* server, const std::string& db, int files, int lines,
                        const e2e::TempDir& dir) {
  auto q = [&](const std::string& sql) { return server->query(sql); };
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions"), std::to_string(files * lines));
  EXPECT_EQ(q("SELECT count() FROM " + db + ".intervals"), std::to_string(files));
  EXPECT_EQ(repeated_lines(server, db), "0");
  EXPECT_EQ(ch_total(server, db), qx_dump_total({dir.path()}));
}

TEST_F(LoadE2E, TheServerKilledInMidLoadAndRestartedLosesAndRepeatsNothing) {
  e2e::TempDir dumps, state;
  const int kFiles = 120;
  write_synthetic(dumps.path(), kFiles, 60);
  const std::string db = "t_server_killed";
  init_schema(db);
  chtest::Process loader;
  ASSERT_TRUE(loader.start(e2e::program_path("qx_load"),
                           {"--url", server_->url(), "--database", db, "--instance", "a", "--state",
                            state.file("state"), "--once", "--slice-rows", "25", "--retry-max", "1",
                            dumps.path()},
                           state.file("log")));
  ASSERT_TRUE(wait_until([&] { return state_loaded(state.file("state")) >= 20; }, 120));
  server_->kill_hard();
  ASSERT_TRUE(loader.running()) << "the load ended before the server could be killed";
  ASSERT_TRUE(wait_until([&] { return read_file(state.file("log")).find("waiting for ClickHouse") != std::string::npos; }, 60));
  ASSERT_TRUE(server_->start());
  ASSERT_EQ(loader.wait_exit(300), 0) << read_file(state.file("log"));
  std::string log = read_file(state.file("log"));
  EXPECT_NE(log.find("answers again"), std::string::npos) << log;
  expect_loaded_once(server_.get(), db, kFiles, 60, dumps);
}

TEST_F(LoadE2E, TheLoaderKilledInMidLoadAndRestartedLosesAndRepeatsNothing) {
  e2e::TempDir dumps, state;
  const int kFiles = 120;
  write_synthetic(dumps.path(), kFiles, 60);
  const std::string db = "t_loader_killed";
  init_schema(db);
  std::vector<std::string> args = {"--url", server_->url(), "--database", db, "--instance", "a", "--state",
                                   state.file("state"), "--once", "--slice-rows", "25", dumps.path()};
  // Killed three times at whatever it is doing, then left to finish.
  kill_at_then_finish(args, state, {10u, 40u, 70u});
  if (HasFatalFailure()) return;
  expect_loaded_once(server_.get(), db, kFiles, 60, dumps);
}

// count files x lines of synthetic dumps, one minute apart from t0.
void write_synthetic_from(const std::string& dir, uint32_t t0, int count, uint32_t lines) {
  const ClientId client{};
  for (int f = 0; f < count; ++f) {
    uint32_t t = t0 + static_cast<uint32_t>(f) * 60;
    chtest::write_dump(dir, t, synthetic_lines(t, lines, static_cast<uint32_t>(f)), client);
  }
}

uint64_t prom_value(const std::string& text, const std::string& name) {
  size_t p = text.find("\n" + name + "{");
  if (p == std::string::npos) return UINT64_MAX;
  p = text.find("} ", p);
  return std::stoull(text.substr(p + 2));
}

TEST_F(LoadE2E, SmallFilesOfOneDayGoInOneInsertPerTableAndABatchInFlightIsAskedForFileByFile) {
  e2e::TempDir dumps, state;
  // 60 files over midnight (2025-12-07): 30 end on the first day, the 31st
  // holds its last minute, the rest are of the second day.
  const uint32_t midnight = 1765065600;
  write_synthetic_from(dumps.path(), midnight - 30 * 60, 60, 12);
  const std::string db = "t_batch";
  init_schema(db);
  std::vector<std::string> args = {"--instance", "b", "--state", state.file("state"), "--once", "--batch-files",
                                   "25", "--stats-file", state.file("stats.prom"), dumps.path()};
  e2e::RunResult r = load(db, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("loaded 60 file(s): 720 transactions"), std::string::npos) << r.err;
  // Batches of 25, 6, 25 and 4 files, each one insert into transactions and
  // one into intervals.
  std::string prom = read_file(state.file("stats.prom"));
  EXPECT_EQ(prom_value(prom, "qx_load_inserts_total"), 8u) << prom;
  EXPECT_EQ(q("SELECT count(), uniqExact(file) FROM " + db + ".transactions"), "720\t60");
  EXPECT_EQ(q("SELECT count() FROM " + db + ".intervals"), "60");
  EXPECT_EQ(ch_total(server_.get(), db), qx_dump_total({dumps.path()}));

  // As if the loader died after the last batch's inserts but before the
  // state said so: its four files in flight are asked for one by one.
  std::vector<std::string> last;
  for (int f = 56; f < 60; ++f) {
    char name[32];
    snprintf(name, sizeof name, "/pkt_%08X", midnight - 30 * 60 + f * 60);
    last.push_back(dumps.path() + name);
  }
  mark_in_flight(state.file("state"), last);
  if (HasFatalFailure()) return;
  r = load(db, args);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& f : last)
    EXPECT_NE(r.err.find(f + ": transactions lines 2-13 already in, not sent again"), std::string::npos) << r.err;
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions"), "720");
  EXPECT_EQ(repeated_lines(server_.get(), db), "0");
  EXPECT_EQ(state_loaded(state.file("state")), 60u);
  EXPECT_EQ(read_file(state.file("state")).find("\nF "), std::string::npos);
}

TEST_F(LoadE2E, TheLoaderKilledDuringBatchedLoadsAndRestartedLosesAndRepeatsNothing) {
  e2e::TempDir dumps, state;
  const int kFiles = 1000;
  write_synthetic(dumps.path(), kFiles, 5);
  const std::string db = "t_batch_killed";
  init_schema(db);
  std::vector<std::string> args = {"--url", server_->url(), "--database", db, "--instance", "a", "--state",
                                   state.file("state"), "--once", "--batch-files", "10", dumps.path()};
  kill_at_then_finish(args, state, {100u, 400u, 700u});
  if (HasFatalFailure()) return;
  expect_loaded_once(server_.get(), db, kFiles, 5, dumps);
}

TEST_F(LoadE2E, WatchesForNewFilesWithCredentialsFromAFileAndReportsLag) {
  e2e::TempDir dumps, state;
  write_synthetic(dumps.path(), 2, 10);
  const std::string db = "t_watch";
  init_schema(db);
  chtest::write_file(state.file("password"), "Loader-Secret-42\n");
  chtest::Process loader;
  // A rescan only every hour: new files must be seen through inotify.
  ASSERT_TRUE(loader.start(e2e::program_path("qx_load"),
                           {"--url", server_->url(), "--database", db, "--instance", "w", "--state",
                            state.file("state"), "--user", "loader", "--password-file", state.file("password"),
                            "--rescan", "3600", "--stats-file", state.file("stats.prom"), dumps.path()},
                           state.file("log")));
  auto rows = [&] { return q("SELECT count() FROM " + db + ".transactions"); };
  ASSERT_TRUE(wait_until([&] { return rows() == "20"; }, 60)) << read_file(state.file("log"));
  // A working log (not a final log's name) is never read.
  chtest::write_file(dumps.file("working.log"), "not a dump");
  const ClientId client{};
  chtest::write_dump(dumps.path(), 1765000000 + 600, synthetic_lines(1765000600, 10, 9), client);
  ASSERT_TRUE(wait_until([&] { return rows() == "30"; }, 60)) << read_file(state.file("log"));
  ASSERT_TRUE(wait_until([&] {
    return read_file(state.file("stats.prom")).find("qx_load_files_loaded_total{instance=\"w\"} 3") != std::string::npos;
  }, 30)) << read_file(state.file("stats.prom"));
  loader.signal(SIGTERM);
  EXPECT_EQ(loader.wait_exit(30), 0);
  std::string log = read_file(state.file("log"));
  EXPECT_NE(log.find("lag: 2 file(s)"), std::string::npos) << log;
  EXPECT_EQ(log.find("Loader-Secret-42"), std::string::npos) << log;
  EXPECT_EQ(log.find("working.log"), std::string::npos) << log;

  // A wrong password: qx_load waits, says why once, and never shows it.
  chtest::write_file(state.file("password"), "wrong-one\n");
  chtest::write_dump(dumps.path(), 1765000000 + 1200, synthetic_lines(1765001200, 10, 11), client);
  chtest::Process bad;
  ASSERT_TRUE(bad.start(e2e::program_path("qx_load"),
                        {"--url", server_->url(), "--database", db, "--instance", "w", "--state",
                         state.file("state"), "--user", "loader", "--password-file", state.file("password"),
                         "--once", "--retry-max", "1", dumps.path()},
                        state.file("bad.log")));
  ASSERT_TRUE(wait_until([&] { return read_file(state.file("bad.log")).find("waiting for ClickHouse") != std::string::npos; }, 60));
  bad.signal(SIGTERM);
  bad.wait_exit(30);
  std::string bad_log = read_file(state.file("bad.log"));
  EXPECT_NE(bad_log.find("Wrong password for user loader"), std::string::npos) << bad_log;
  EXPECT_EQ(bad_log.find("wrong-one"), std::string::npos) << bad_log;
  EXPECT_EQ(rows(), "30");
}

// A capture of IPv6 UDP flows (Ethernet, IPv6, UDP, zero payload bytes
// after the given length) for softflowd to read.
void write_ipv6_pcap(const std::string& path, int flows, int packets_each) {
  std::string b;
  auto le32 = [&b](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto be16 = [&b](uint32_t v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v));
  };
  le32(0xA1B2C3D4);
  b += std::string("\x02\x00\x04\x00", 4);  // version 2.4
  le32(0);
  le32(0);
  le32(65535);
  le32(1);
  uint32_t n = 0;
  for (int p = 0; p < packets_each; ++p)
    for (int f = 0; f < flows; ++f) {
      const uint32_t payload = 20 + static_cast<uint32_t>(f * 37 + p * 11) % 900;
      std::string fr(12, '\x02');
      std::swap(b, fr);
      be16(0x86DD);
      be16(0x6000);
      be16(0);
      be16(8 + payload);
      b.push_back(17);
      b.push_back(64);
      qx::Addr6 src, dst;
      std::string s6 = "2001:db8:" + std::to_string(1 + f % 5) + "::" + std::to_string(f + 1);
      std::string d6 = "2001:db8:ff::" + std::to_string(1 + f % 3);
      EXPECT_TRUE(qx::Addr6::parse(s6.c_str(), &src) && qx::Addr6::parse(d6.c_str(), &dst));
      b.append(reinterpret_cast<const char*>(src.b), 16);
      b.append(reinterpret_cast<const char*>(dst.b), 16);
      be16(10000 + static_cast<uint32_t>(f));
      be16(53);
      be16(8 + payload);
      be16(0);
      b.append(payload, '\0');
      std::swap(b, fr);
      const uint32_t usec = n++ * 1000;
      le32(1700000000u + usec / 1000000);
      le32(usec % 1000000);
      le32(static_cast<uint32_t>(fr.size()));
      le32(static_cast<uint32_t>(fr.size()));
      b += fr;
    }
  chtest::write_file(path, b);
}

TEST_F(LoadE2E, Ipv6FilesFromSoftflowdLoadIntoTransactions6AndAnswerAsQxDump) {
  const std::string softflowd = chtest::find_program("softflowd");
  ASSERT_FALSE(softflowd.empty()) << "softflowd is needed (scripts/packages.sh)";
  e2e::TempDir dumps, state;
  write_ipv6_pcap(dumps.file("v6.pcap"), 24, 3);
  e2e::CollectorOptions opts;
  opts.program = "quorix_nf";
  opts.conf = e2e::write_config(dumps);
  // Addresses are cut to /64 by default; the source ports keep the flows apart.
  opts.named = {"--prefix6=" + dumps.file("six"), "--working-log6=" + dumps.file("six.work")};
  {
    e2e::Collector c(dumps, opts);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    e2e::RunResult sf =
        e2e::export_capture(softflowd, dumps.file("v6.pcap"), "127.0.0.1:" + std::to_string(c.port()), 9);
    ASSERT_EQ(sf.status, 0) << sf.out << sf.err;
    ASSERT_TRUE(c.wait_drained());
    ASSERT_EQ(c.stop(), 0) << c.err();
  }
  const std::vector<std::string> dump6 = {"--v6", "--top", "10", "--by", "src", "--format", "csv", "-R", dumps.path()};
  e2e::RunResult top = e2e::run_program(e2e::program_path("qx_dump"), dump6);
  ASSERT_EQ(top.status, 0) << top.err;
  std::vector<std::string> want = lines_of(top.out);
  ASSERT_GE(want.size(), 3u) << top.out;
  want.erase(want.begin());
  e2e::RunResult all = e2e::run_program(e2e::program_path("qx_dump"),
                                        {"--v6", "--type", "transaction", "--format", "csv", "-R", dumps.path()});
  ASSERT_EQ(all.status, 0) << all.err;
  const size_t lines6 = lines_of(all.out).size() - 1;
  ASSERT_GT(lines6, 0u);

  const std::string db = "t_ipv6";
  init_schema(db);
  std::vector<std::string> args = {"--instance", "six", "--state", state.file("state"), "--once", "--slice-rows", "7",
                                   dumps.path()};
  e2e::RunResult r = load(db, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" " + std::to_string(lines6) + " IPv6 transactions"), std::string::npos) << r.err;
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions6"), std::to_string(lines6));
  std::vector<std::string> got = lines_of(q(
      "SELECT concat(IPv6NumToString(src), ',', toString(count()), ',', toString(sum(flows)), ',', "
      "toString(sum(packets)), ',', toString(sum(bytes))) FROM " + db + ".transactions6 "
      "GROUP BY src ORDER BY sum(bytes) DESC, src LIMIT 10 FORMAT TSVRaw"));
  EXPECT_EQ(got, want);
  // The .v6 file's header repeats the IPv4 file's: one interval row per interval.
  EXPECT_EQ(q("SELECT count() FROM " + db + ".intervals"), std::to_string(qx_dump_count({dumps.path()}, "header")));
  EXPECT_EQ(q("SELECT uniqExact(file) FROM " + db + ".transactions6 WHERE file LIKE '%/six_%.v6'"), "1");

  // Loaded once: the file in flight at a crash is asked for, not sent again.
  std::string s = read_file(state.file("state"));
  size_t at = s.find(".v6\n");
  ASSERT_NE(at, std::string::npos) << s;
  size_t start = s.rfind("\nL ", at) + 1;
  std::string file6 = s.substr(start + 2, at + 3 - start - 2);
  mark_in_flight(state.file("state"), {file6});
  if (HasFatalFailure()) return;
  r = load(db, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(file6 + ": transactions6 lines 2-"), std::string::npos) << r.err;
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions6"), std::to_string(lines6));
  EXPECT_EQ(q("SELECT count() FROM (SELECT line, count() c FROM " + db + ".transactions6 GROUP BY line HAVING c > 1)"),
            "0");
}

TEST_F(LoadE2E, InitSchemaUpgradesAVersion1DatabaseAndRecordsTheVersion) {
  const std::string db = "t_upgrade";
  load::SchemaOptions v1;
  v1.database = db;
  v1.version = 1;
  for (const std::string& st : load::schema_statements(v1)) q(st);
  q("INSERT INTO " + db + ".transactions (instance, file, line) VALUES ('a', 'f', 1)");
  e2e::RunResult r = load(db, {"--init-schema"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("schema version 2 present in database t_upgrade, upgraded from version 1"), std::string::npos)
      << r.err;
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions"), "1");
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions6"), "0");
  EXPECT_EQ(q("SELECT groupArray(version) FROM " + db + ".schema_version"), "[2]");
  // Again: nothing to upgrade, no second record.
  r = load(db, {"--init-schema"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("upgraded"), std::string::npos) << r.err;
  EXPECT_EQ(q("SELECT groupArray(version) FROM " + db + ".schema_version"), "[2]");
}

TEST_F(LoadE2E, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{"--help"}, 0, "usage: qx_load"},
      {{"--version"}, 0, "qx_load "},
      {{"--instance", "a", "--state", "s", "d"}, 2, "--url is required"},
      {{"--url", "ftp://x/", "--instance", "a", "--state", "s", "d"}, 2, "http:// or https://"},
      {{"--url", "http://127.0.0.1:1/", "--state", "s", "d"}, 2, "--instance"},
      {{"--url", "http://127.0.0.1:1/", "--instance", "a", "d"}, 2, "--state is required"},
      {{"--url", "http://127.0.0.1:1/", "--database", "x;drop", "--init-schema"}, 2, "--database takes"},
      {{"--url", "http://127.0.0.1:1/", "--instance", "a", "--state", "s", "--slice-rows", "0", "d"}, 2, "--slice-rows"},
      {{"--url", "http://127.0.0.1:1/", "--instance", "a", "--state", "s", "--batch-files", "x", "d"}, 2, "--batch-files"},
      {{"--url", "http://127.0.0.1:1/", "--secret", "x"}, 2, "unknown option"},
  };
  for (const Case& c : cases) {
    e2e::RunResult r = e2e::run_program(e2e::program_path("qx_load"), c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
