// qx_load under faults an operator or an attacker brings about, each against
// the real program and a real ClickHouse server: the loader killed while an
// insert is still on the server and started again at once; an insert whose
// answer never comes; a state file cut short, restored from an older copy,
// of the first form or gone; symbolic links among the dump files; a long
// outage seen through the stats file.
//
// An insert is held on the server for a known time by a column computed
// with sleep(): the window in which the loader loses it is then seconds
// wide, not a matter of luck.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "load/state_file.h"
#include "tests/e2e/clickhouse_server.h"
#include "tests/e2e/harness.h"

namespace {

using chtest::read_file;
using chtest::wait_until;

class LoadFaultsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_.start(); }
  static void TearDownTestSuite() { server_.stop(); }
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
  }
  std::vector<std::string> base(const std::string& db) const {
    return {"--url", server_->url(), "--database", db};
  }
  e2e::RunResult load(const std::string& db, std::vector<std::string> args, int timeout_s = 120) {
    std::vector<std::string> all = base(db);
    all.insert(all.end(), args.begin(), args.end());
    return e2e::run_program(e2e::program_path("qx_load"), all, {}, timeout_s);
  }
  void init_schema(const std::string& db) {
    e2e::RunResult r = load(db, {"--init-schema"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Every insert into db.transactions is held about `seconds` on the server
  // (a sleep() takes at most 3 s, so one column computed so per 3 s).
  void slow_transactions(const std::string& db, int seconds) {
    for (int i = 0; seconds > 0; ++i, seconds -= 3)
      // "+ 0 * i": equal expressions would be computed (and slept) once.
      q("ALTER TABLE " + db + ".transactions ADD COLUMN slow" + std::to_string(i) + " UInt8 MATERIALIZED sleep(" +
        std::to_string(std::min(seconds, 3)) + " + 0 * " + std::to_string(i) + ")");
  }
  std::string q(const std::string& sql) { return server_->query(sql); }
  // Rows stored twice (the same line of the same file).
  std::string repeated(const std::string& db) {
    return q("SELECT count() FROM (SELECT file, line, count() AS c FROM " + db +
             ".transactions GROUP BY file, line HAVING c > 1)");
  }

  static inline chtest::SharedServer server_;
};

// count dumps of n transactions, one minute apart from t0.
std::vector<std::string> write_dumps(const std::string& dir, uint32_t t0, int count, uint32_t n) {
  const ClientId client{};
  std::vector<std::string> paths;
  for (int f = 0; f < count; ++f) {
    uint32_t t = t0 + static_cast<uint32_t>(f) * 60;
    std::vector<std::string> lines;
    char buf[200];
    snprintf(buf, sizeof buf, "CR%x%x%x|NL7F000001|\n", 0x1234567u + static_cast<uint32_t>(f), t - 60, 0x7654321u);
    lines.push_back(buf);
    std::vector<std::string> tx;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t k = static_cast<uint32_t>(f) * 7919 + i;
      snprintf(buf, sizeof buf, "TI%08X|BY%u|PK%u|FL1|SI%08X|DI%08X|SP%X|DP50|PR6|TS0|DU1", t - 60 + i % 60,
               100 + k % 9000, 1 + k % 9, 0x0A000000 + k % 97, 0xC0A80000 + k % 13, 1024 + k % 50);
      tx.push_back(buf);
    }
    std::sort(tx.begin(), tx.end());
    lines.insert(lines.end(), tx.begin(), tx.end());
    paths.push_back(chtest::write_dump(dir, t, lines, client));
  }
  return paths;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

TEST_F(LoadFaultsE2E, KilledWhileAnInsertIsOnTheServerAndRestartedAtOnceStoresItOnce) {
  e2e::TempDir dumps, state;
  write_dumps(dumps.path(), 1765000000, 1, 300);
  const std::string db = "f_kill_mid_insert";
  init_schema(db);
  // Wide enough for the restart to find the cut-off insert still running.
  slow_transactions(db, 6);
  std::vector<std::string> args = base(db);
  args.insert(args.end(), {"--instance", "k", "--state", state.file("state"), "--once", dumps.path()});
  chtest::Process first;
  ASSERT_TRUE(first.start(e2e::program_path("qx_load"), args, state.file("log")));
  // Killed while its first insert is still being stored.
  ASSERT_TRUE(wait_until([&] {
    return q("SELECT count() FROM system.processes WHERE query LIKE 'INSERT INTO " + db + ".transactions%'") == "1";
  }, 60)) << read_file(state.file("log"));
  first.kill_now();
  chtest::Process again;
  ASSERT_TRUE(again.start(e2e::program_path("qx_load"), args, state.file("log")));
  ASSERT_EQ(again.wait_exit(120), 0) << read_file(state.file("log"));
  std::string log = read_file(state.file("log"));
  EXPECT_NE(log.find("still runs on the server: waiting for it to end"), std::string::npos) << log;
  EXPECT_NE(log.find("transactions lines 2-301 already in, not sent again"), std::string::npos) << log;
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions"), "300");
  EXPECT_EQ(repeated(db), "0");
  EXPECT_EQ(q("SELECT count() FROM " + db + ".intervals"), "1");
}

TEST_F(LoadFaultsE2E, AnInsertWhoseAnswerNeverCameIsCountedAsStoredAndNotSentAgain) {
  e2e::TempDir dumps, state;
  write_dumps(dumps.path(), 1765000000, 1, 50);
  const std::string db = "f_lost_answer";
  init_schema(db);
  // Stored after 2 s; the loader stops listening after 1.
  slow_transactions(db, 2);
  e2e::RunResult r = load(db, {"--instance", "t", "--state", state.file("state"), "--once", "--timeout", "1",
                               "--retry-max", "1", dumps.path()},
                          60);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("loaded 1 file(s): 50 transactions, 0 exporter statistics, 1 intervals, 0 IPv6 "
                       "transactions (50 rows of them found stored after an answer was lost)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions"), "50");
}

TEST_F(LoadFaultsE2E, AStateFileCutShortOlderOfTheFirstFormOrGoneSendsNothingTwice) {
  e2e::TempDir dumps, state;
  const std::string db = "f_state";
  init_schema(db);
  const std::string st = state.file("state");
  std::vector<std::string> args = {"--instance", "s", "--state", st, "--once", "--batch-files", "3", dumps.path()};
  std::vector<std::string> first = write_dumps(dumps.path(), 1765000000, 3, 40);
  ASSERT_EQ(load(db, args).status, 0);
  const std::string older = read_file(st);
  write_dumps(dumps.path(), 1765000000 + 180, 3, 40);
  e2e::RunResult r = load(db, args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string whole = read_file(st);
  ASSERT_EQ(whole.rfind("quorix qx_load state 2\n", 0), 0u) << whole;

  // The first form listing four of the six files, as an earlier qx_load left it.
  std::string first_form = "quorix qx_load state 1\n";
  load::StateEntries e;
  std::string why;
  ASSERT_EQ(load::parse_state_text(whole, &e, &why), load::StateForm::whole) << why;
  int listed = 0;
  for (const std::string& f : e.loaded)
    if (listed++ < 4) first_form += "L " + f + "\n";
  struct Case {
    const char* name;
    std::string text;  // empty: no state file
    const char* said;  // in the log
  };
  const Case cases[] = {
      {"cut to half", whole.substr(0, whole.size() / 2), "cut short (no end line); kept as"},
      {"older copy", older, "3 file(s) already in ClickHouse that the state file did not list"},
      {"first form", first_form, "2 file(s) already in ClickHouse that the state file did not list"},
      {"missing", "", "6 file(s) already in ClickHouse that the state file did not list"},
      {"altered", std::string(whole).replace(whole.find("L "), 1, "R"), "damaged (its checksum does not match)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(st.c_str());
    if (!c.text.empty()) chtest::write_file(st, c.text);
    r = load(db, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("loaded 0 file(s)"), std::string::npos) << r.err;
    EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions"), "240");
    EXPECT_EQ(q("SELECT count() FROM " + db + ".intervals"), "6");
    // Whole again, in the current form, listing all six.
    ASSERT_EQ(load::parse_state_text(read_file(st), &e, &why), load::StateForm::whole) << why;
    EXPECT_EQ(e.loaded.size(), 6u);
  }
  EXPECT_EQ(repeated(db), "0");

  // A new file behind a damaged state: asked for insert by insert, then in.
  chtest::write_file(st, whole.substr(0, whole.size() - 10));
  write_dumps(dumps.path(), 1765000000 + 360, 1, 40);
  r = load(db, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the state file is damaged: each insert of the 1 file(s) not yet loaded is asked for"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("loaded 1 file(s): 40 transactions"), std::string::npos) << r.err;
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions"), "280");
  // A .v6 file has no interval rows to show it whole: with the state gone,
  // each of its inserts is asked for, found, and not sent again.
  const ClientId client{};
  std::vector<std::string> six = {"CR1234567" + std::string("6933c4a8") + "7654321|NL7F000001|\n"};
  for (int i = 0; i < 5; ++i)
    six.push_back("TI6933C4B" + std::to_string(i) + "|BY100|PK1|FL1|S620010DB800000000000000000000000" +
                  std::to_string(i) + "|D620010DB8FFFF00000000000000000001|SP400|DP35|PR11|MI0|MO0|TS0|AS0|AD0|DU1");
  std::string file6 = chtest::write_dump(dumps.path(), 1765000000 + 420, six, client, true);
  ASSERT_EQ(load(db, args).status, 0);
  unlink(st.c_str());
  r = load(db, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(file6 + ": transactions6 lines 2-6 already in, not sent again"), std::string::npos) << r.err;
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions6"), "5");
  // Another program's file named as the state is refused, never overwritten.
  chtest::write_file(st, "something else\n");
  r = load(db, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(st + ": not a qx_load state file"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(st), "something else\n");
}

TEST_F(LoadFaultsE2E, SymbolicLinksAreNamedOnceAndNeverRead) {
  e2e::TempDir dumps, elsewhere, state;
  const std::string db = "f_links";
  init_schema(db);
  write_dumps(dumps.path(), 1765000000, 1, 10);
  // A real dump outside the directory, and a file no loader should read,
  // each behind a link with a final log's name.
  std::vector<std::string> outside = write_dumps(elsewhere.path(), 1765000060, 1, 10);
  ASSERT_EQ(symlink(outside[0].c_str(), dumps.file("pkt_6933C37C").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", dumps.file("pkt_6933C3B8").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", dumps.file("six_6933C3B8.v6").c_str()), 0);
  chtest::Process loader;
  std::vector<std::string> args = base(db);
  args.insert(args.end(), {"--instance", "l", "--state", state.file("state"), "--rescan", "1", dumps.path()});
  ASSERT_TRUE(loader.start(e2e::program_path("qx_load"), args, state.file("log")));
  auto rows = [&] { return q("SELECT count() FROM " + db + ".transactions"); };
  ASSERT_TRUE(wait_until([&] { return rows() == "10"; }, 60)) << read_file(state.file("log"));
  // A new file comes in behind the first scan, found by the next.
  write_dumps(dumps.path(), 1765000000 + 600, 1, 10);
  ASSERT_TRUE(wait_until([&] { return rows() == "20"; }, 60)) << read_file(state.file("log"));
  loader.signal(SIGTERM);
  EXPECT_EQ(loader.wait_exit(30), 0);
  std::string log = read_file(state.file("log"));
  for (const char* name : {"pkt_6933C37C", "pkt_6933C3B8", "six_6933C3B8.v6"})
    EXPECT_EQ(count_of(log, dumps.file(name) + ": a symbolic link, not loaded"), 1u) << log;
  EXPECT_EQ(q("SELECT count() FROM " + db + ".transactions WHERE file LIKE '%6933C37C' OR file LIKE '%6933C3B8'"),
            "0");
  EXPECT_EQ(q("SELECT uniqExact(file) FROM " + db + ".intervals"), "2");
  EXPECT_EQ(log.find("root:"), std::string::npos) << log;
  EXPECT_EQ(read_file(state.file("state")).find("6933C3B8"), std::string::npos);
}

uint64_t prom(const std::string& text, const std::string& name) {
  size_t p = text.find("\n" + name + "{");
  if (p == std::string::npos) return UINT64_MAX;
  return std::stoull(text.substr(text.find("} ", p) + 2));
}

TEST(LoadOutageE2E, TheStatsFileMovesWhileClickHouseIsAwaited) {
  e2e::TempDir dumps, state;
  write_dumps(dumps.path(), 1765000000, 3, 5);
  // Nothing listens there: every attempt is refused.
  const std::string url = "http://127.0.0.1:" + std::to_string(chtest::free_tcp_port()) + "/";
  chtest::Process loader;
  ASSERT_TRUE(loader.start(e2e::program_path("qx_load"),
                           {"--url", url, "--instance", "o", "--state", state.file("state"), "--retry-max", "1",
                            "--stats-file", state.file("stats.prom"), dumps.path()},
                           state.file("log")));
  const std::string stats = state.file("stats.prom");
  ASSERT_TRUE(wait_until([&] { return prom(read_file(stats), "qx_load_waiting") == 1; }, 30)) << read_file(stats);
  EXPECT_EQ(prom(read_file(stats), "qx_load_lag_files"), 3u);
  // Rewritten as the wait goes on: the last success grows older.
  ASSERT_TRUE(wait_until([&] { return prom(read_file(stats), "qx_load_seconds_since_success") >= 2; }, 30))
      << read_file(stats);
  loader.signal(SIGTERM);
  EXPECT_EQ(loader.wait_exit(30), 0);
  std::string log = read_file(state.file("log"));
  size_t waiting = log.find("waiting for ClickHouse");
  ASSERT_NE(waiting, std::string::npos) << log;
  EXPECT_NE(log.find("lag: 3 file(s)", waiting), std::string::npos) << log;
}

}  // namespace
