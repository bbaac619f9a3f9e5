// qx_load into a cluster: two ClickHouse servers as two shards behind
// Distributed tables, fed by two collector instances; and ReplicatedMergeTree
// with ZooKeeper (run from its jar), where an insert sent again, even to the
// other replica, is dropped as a repeat. The servers' cluster configuration
// is the example docs/clickhouse.md shows (examples/clickhouse/), host names
// and ports put in.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/clickhouse_server.h"
#include "tests/e2e/harness.h"

namespace {

using chtest::read_file;
using chtest::wait_until;

// An example configuration file, which the cluster documentation must show
// as it is.
std::string example(const std::string& name) {
  std::string text = read_file(std::string(QX_SOURCE_DIR) + "/examples/clickhouse/" + name);
  EXPECT_FALSE(text.empty()) << name;
  EXPECT_NE(read_file(std::string(QX_SOURCE_DIR) + "/docs/clickhouse.md").find(text), std::string::npos)
      << "docs/clickhouse.md does not show examples/clickhouse/" << name << " as it is";
  return text;
}

// What lies inside <tag>...</tag> of a configuration text.
std::string inner(const std::string& xml, const std::string& tag) {
  // Uses the first opening tag and the first closing tag; adding tag.size() + 2 skips the "<" and
  // ">" around the name, e.g. 8 characters for "<macros>".
  size_t a = xml.find("<" + tag + ">"), b = xml.find("</" + tag + ">");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos) << tag;
  if (a == std::string::npos || b == std::string::npos) return "";
  a += tag.size() + 2;
  return xml.substr(a, b - a);
}

// The example's "NAME</host><port>PORT" made 127.0.0.1 and a real port.
void put_host(std::string* xml, const std::string& name, int example_port, int port) {
  // Only the first occurrence is replaced. The ASSERT leaves this void helper alone, not the test,
  // which is why callers check HasFatalFailure() afterwards.
  std::string from = name + "</host><port>" + std::to_string(example_port);
  size_t p = xml->find(from);
  ASSERT_NE(p, std::string::npos) << from;
  xml->replace(p, from.size(), "127.0.0.1</host><port>" + std::to_string(port));
}

// Splits on newlines; a final newline adds no empty element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// n synthetic dumps of 50 transactions in dir, one minute apart from t0;
// salt makes each directory's flows its own.
void write_dumps(const std::string& dir, int n, uint32_t t0, uint32_t salt) {
  // Each dump starts with a CR header line that holds t - 60, the start of its one-minute
  // interval. It then has 50 TI lines whose values all come from k.
  const ClientId client{};
  for (int f = 0; f < n; ++f) {
    uint32_t t = t0 + static_cast<uint32_t>(f) * 60;
    std::vector<std::string> lines;
    char buf[200];
    snprintf(buf, sizeof buf, "CR%x%x%x|NL7F000001|\n", 0x1234567u + salt, t - 60, 0x7654321u);
    lines.push_back(buf);
    std::vector<std::string> tx;
    for (uint32_t i = 0; i < 50; ++i) {
      // k differs for every salt, file and index. For example, salt 1, f 0, i 0 gives k 131, so BY
      // 100 + (131*7919) % 90000 = 47489, PK 1 + 131 % 9 = 6 and source 0x0A000000 + 131 % 41 =
      // 10.0.0.8.
      uint32_t k = salt * 131 + static_cast<uint32_t>(f) * 50 + i;
      snprintf(buf, sizeof buf, "TI%08X|BY%u|PK%u|FL1|SI%08X|DI%08X|SP%X|DP1BB|PR6|TS0|DU1", t - 60 + i % 60,
               100 + (k * 7919) % 90000, 1 + k % 9, 0x0A000000 + k % 41, 0xC0A80000 + k % 5, 1024 + k % 9);
      tx.push_back(buf);
    }
    // The TI field is fixed-width hex, so sorting the text puts the lines in time order.
    std::sort(tx.begin(), tx.end());
    lines.insert(lines.end(), tx.begin(), tx.end());
    chtest::write_dump(dir, t, lines, client);
  }
}

// n synthetic .v6 dumps of 20 IPv6 transactions in dir, one minute apart.
void write_dumps6(const std::string& dir, int n, uint32_t t0, uint32_t salt) {
  // The source is 2001:db8:<salt>::<k % 7>, so each salt gives 7 sources. The destination, port
  // 0x35 (53) and protocol 0x11 (17) are the same on every line.
  const ClientId client{};
  for (int f = 0; f < n; ++f) {
    uint32_t t = t0 + static_cast<uint32_t>(f) * 60;
    std::vector<std::string> lines;
    char buf[300];
    snprintf(buf, sizeof buf, "CR%x%x%x|NL7F000001|\n", 0x1234567u + salt, t - 60, 0x7654321u);
    lines.push_back(buf);
    std::vector<std::string> tx;
    for (uint32_t i = 0; i < 20; ++i) {
      uint32_t k = salt * 131 + static_cast<uint32_t>(f) * 20 + i;
      snprintf(buf, sizeof buf,
               "TI%08X|BY%u|PK%u|FL1|S620010DB8%04X0000000000000000%04X|D620010DB8FFFF00000000000000000001|SP%X|DP35|"
               "PR11|MI0|MO0|TS0|AS0|AD0|DU1",
               t - 60 + i % 60, 100 + (k * 7919) % 90000, 1 + k % 9, salt, k % 7, 1024 + k % 9);
      tx.push_back(buf);
    }
    std::sort(tx.begin(), tx.end());
    lines.insert(lines.end(), tx.begin(), tx.end());
    // Same as write_dumps except for the true argument passed to write_dump; the .v6 assertions
    // below count 20 rows per file written here.
    chtest::write_dump(dir, t, lines, client, true);
  }
}

// Drops the first output line, so only the ten data rows are compared with ch_top's rows.
std::vector<std::string> qx_dump_top(const std::vector<std::string>& dirs) {
  std::vector<std::string> args = {"--top", "10", "--by", "src", "--format", "csv"};
  args.insert(args.end(), dirs.begin(), dirs.end());
  e2e::RunResult r = e2e::run_program(e2e::program_path("qx_dump"), args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows = lines_of(r.out);
  if (!rows.empty()) rows.erase(rows.begin());
  return rows;
}

// Builds the same src,count,flows,packets,bytes rows as qx_dump's CSV. Ordering by src after bytes
// makes ties deterministic, and TSVRaw leaves the concatenated text unescaped.
std::vector<std::string> ch_top(const chtest::Server& s, const std::string& table) {
  return lines_of(s.query(
      "SELECT concat(IPv4NumToString(src), ',', toString(count()), ',', toString(sum(flows)), ',', "
      "toString(sum(packets)), ',', toString(sum(bytes))) FROM " +
      table + " GROUP BY src ORDER BY sum(bytes) DESC, src LIMIT 10 FORMAT TSVRaw"));
}

e2e::RunResult qx_load(const std::string& url, std::vector<std::string> args) {
  args.insert(args.begin(), {"--url", url});
  return e2e::run_program(e2e::program_path("qx_load"), args, {}, 300);
}

TEST(LoadClusterE2E, TwoInstancesSplitAcrossTwoShardsAnswerAsQxDumpOverBothDirectories) {
  ASSERT_FALSE(chtest::clickhouse_server_program().empty()) << "clickhouse-server not found (scripts/packages.sh)";
  e2e::TempDir dir, a, b;
  chtest::Server s1(dir.file("s1")), s2(dir.file("s2"));
  std::string cluster = example("shards.xml");
  put_host(&cluster, "ch-a", 9000, s1.tcp_port());
  put_host(&cluster, "ch-b", 9000, s2.tcp_port());
  // put_host's ASSERT only returned from the helper, so a failed substitution has to stop the test
  // here.
  if (HasFatalFailure()) return;
  chtest::ServerSetup setup;
  setup.remote_servers = inner(cluster, "remote_servers");
  ASSERT_TRUE(s1.start(setup)) << s1.log();
  ASSERT_TRUE(s2.start(setup)) << s2.log();
  for (const chtest::Server* s : {&s1, &s2}) {
    // Each server gets the schema for the "quorix" cluster, so both hold the local and Distributed
    // tables.
    e2e::RunResult r = qx_load(s->url(), {"--init-schema", "--cluster", "quorix"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Two instance names that the sharding key sends to different shards, as
  // the documentation's query tells.
  std::string names[2];
  // cityHash64(instance) % 2 + 1 is shard 1 or 2. The loop tries edge-0, edge-1 and so on until
  // each shard has the first name that maps to it.
  for (int i = 0; names[0].empty() || names[1].empty(); ++i) {
    std::string n = "edge-" + std::to_string(i);
    int shard = std::stoi(s1.query("SELECT cityHash64(instance) % 2 + 1 AS shard FROM (SELECT '" + n +
                                   "' AS instance)"));
    if (names[shard - 1].empty()) names[shard - 1] = n;
  }
  // Different salts keep the two directories' flows apart. Directory a gets 4 dumps (200 rows) and
  // b gets 3 (150 rows), 7 intervals in all; b's dumps start 30 s later.
  write_dumps(a.path(), 4, 1765000000, 1);
  write_dumps(b.path(), 3, 1765000030, 2);
  write_dumps6(a.path(), 2, 1765000000, 1);
  write_dumps6(b.path(), 1, 1765000030, 2);
  // Each collector's loader talks to its own nearby server.
  e2e::RunResult r = qx_load(s1.url(), {"--instance", names[0], "--state", a.file("state"), "--once", a.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = qx_load(s2.url(), {"--instance", names[1], "--state", b.file("state"), "--once", b.path()});
  ASSERT_EQ(r.status, 0) << r.err;

  // The documentation's query tells where each instance went.
  std::string doc = read_file(std::string(QX_SOURCE_DIR) + "/docs/clickhouse.md");
  // Takes the first sql fence after the Clusters heading; at + 7 skips "```sql\n".
  size_t at = doc.find("```sql\n", doc.find("\n## Clusters\n"));
  ASSERT_NE(at, std::string::npos);
  std::string balance = doc.substr(at + 7, doc.find("```", at + 7) - at - 7);
  // The query runs on s2 and must still see both instances, each with its own shard.
  EXPECT_EQ(s2.query(balance + " ORDER BY shard FORMAT TSV"), names[0] + "\t1\n" + names[1] + "\t2");
  // Each shard holds one instance's rows, whole.
  EXPECT_EQ(s1.query("SELECT count(), any(instance) FROM quorix.transactions_local"), "200\t" + names[0]);
  EXPECT_EQ(s2.query("SELECT count(), any(instance) FROM quorix.transactions_local"), "150\t" + names[1]);
  EXPECT_EQ(s1.query("SELECT count() FROM quorix.intervals"), "7");
  std::vector<std::string> want = qx_dump_top({a.path(), b.path()});
  ASSERT_EQ(want.size(), 10u);
  // Either server answers through the Distributed table with the same top ten that qx_dump
  // computes from both directories.
  EXPECT_EQ(ch_top(s1, "quorix.transactions"), want);
  EXPECT_EQ(ch_top(s2, "quorix.transactions"), want);
  // The IPv6 rows the same way, through the Distributed transactions6.
  EXPECT_EQ(s1.query("SELECT count() FROM quorix.transactions6_local"), "40");
  EXPECT_EQ(s2.query("SELECT count() FROM quorix.transactions6_local"), "20");
  std::vector<std::string> args6 = {"--v6", "--top", "10", "--by", "src", "--format", "csv", a.path(), b.path()};
  e2e::RunResult top6 = e2e::run_program(e2e::program_path("qx_dump"), args6);
  ASSERT_EQ(top6.status, 0) << top6.err;
  std::vector<std::string> want6 = lines_of(top6.out);
  // A header plus ten rows; the 14 distinct IPv6 sources (7 per salt) fill the top ten.
  ASSERT_EQ(want6.size(), 11u) << top6.out;
  want6.erase(want6.begin());
  for (const chtest::Server* s : {&s1, &s2})
    EXPECT_EQ(lines_of(s->query("SELECT concat(IPv6NumToString(src), ',', toString(count()), ',', toString(sum(flows)), "
                                "',', toString(sum(packets)), ',', toString(sum(bytes))) FROM quorix.transactions6 "
                                "GROUP BY src ORDER BY sum(bytes) DESC, src LIMIT 10 FORMAT TSVRaw")),
              want6);
}

class ZooKeeper {
 public:
  ZooKeeper(const std::string& dir, int port) : dir_(dir), port_(port) {}
  int port() const { return port_; }
  // Fails at once if no java is found. Config and log settings go into dir_, and dir_ comes first
  // on the class path, where log4j finds log4j.properties.
  bool start() {
    std::string java = chtest::find_program("java");
    if (java.empty()) return false;
    mkdir((dir_).c_str(), 0755);
    // srvr has to be on the four-letter-word whitelist because serving() probes with it.
    chtest::write_file(dir_ + "/zoo.cfg", "tickTime=500\ninitLimit=10\nsyncLimit=5\ndataDir=" + dir_ +
                                              "/data\nclientPort=" + std::to_string(port_) +
                                              "\nclientPortAddress=127.0.0.1\nadmin.enableServer=false\n"
                                              "4lw.commands.whitelist=srvr\n");
    chtest::write_file(dir_ + "/log4j.properties", "log4j.rootLogger=WARN, F\nlog4j.appender.F=org.apache.log4j.FileAppender\n"
                                                      "log4j.appender.F.File=" + dir_ + "/zk.log\n"
                                                      "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n");
    if (!proc_.start(java, {"-Xmx128m", "-cp", dir_ + ":/usr/share/java/zookeeper.jar",
                            "org.apache.zookeeper.server.ZooKeeperServerMain", dir_ + "/zoo.cfg"},
                     dir_ + "/stdout.log"))
      return false;
    // Stops waiting as soon as the process exits; an exited process makes start() fail even if a
    // probe had answered.
    return wait_until([&] { return !proc_.running() || serving(); }, 90) && proc_.running();
  }
  std::string log() const { return read_file(dir_ + "/stdout.log"); }

 private:
  // "ruok" answers before the server takes sessions; "srvr" reports its
  // version only once it does, and ClickHouse's first connection needs that.
  bool serving() {
    // Opens a new connection for each probe and closes it whether or not connect succeeded. It
    // reads at most 31 bytes, enough for the prefix check.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write(s, "srvr", 4) == 4) {
      char buf[32] = {};
      ssize_t n = read(s, buf, sizeof buf - 1);
      ok = n > 0 && std::string(buf, static_cast<size_t>(n)).rfind("Zookeeper version", 0) == 0;
    }
    close(s);
    return ok;
  }
  std::string dir_;
  int port_;
  chtest::Process proc_;
};

TEST(LoadClusterE2E, ReplicatedTablesWaitForZooKeeperAndHoldEachRowOnceOnBothReplicas) {
  ASSERT_FALSE(chtest::clickhouse_server_program().empty()) << "clickhouse-server not found (scripts/packages.sh)";
  e2e::TempDir dir, dumps;
  ZooKeeper zk(dir.file("zk"), chtest::free_tcp_port());
  chtest::Server r1(dir.file("r1")), r2(dir.file("r2"));
  std::string config = example("replicas.xml");
  put_host(&config, "ch-1", 9000, r1.tcp_port());
  put_host(&config, "ch-2", 9000, r2.tcp_port());
  put_host(&config, "zk-1", 2181, zk.port());
  if (HasFatalFailure()) return;
  chtest::ServerSetup setup;
  setup.remote_servers = inner(config, "remote_servers");
  setup.zookeeper = inner(config, "zookeeper");
  setup.macros = inner(config, "macros");
  // The second replica reuses this setup with the name changed, so the example must name ch-1
  // here.
  ASSERT_NE(setup.macros.find("<replica>ch-1</replica>"), std::string::npos) << setup.macros;
  ASSERT_TRUE(r1.start(setup)) << r1.log();
  // Only the first ch-1 in the macros becomes ch-2; remote_servers and zookeeper stay as for r1.
  setup.macros.replace(setup.macros.find("ch-1"), 4, "ch-2");
  ASSERT_TRUE(r2.start(setup)) << r2.log();
  // ZooKeeper not there yet: the server fails the replicated tables (HTTP
  // 500), and --init-schema waits for it as loading would.
  chtest::Process init;
  // Started before ZooKeeper is up, with --retry-max 1, so the schema creation cannot succeed yet.
  ASSERT_TRUE(init.start(e2e::program_path("qx_load"),
                         {"--url", r1.url(), "--init-schema", "--cluster", "quorix", "--replicated", "--retry-max", "1"},
                         dir.file("init.log")));
  ASSERT_TRUE(wait_until([&] { return read_file(dir.file("init.log")).find("waiting for ClickHouse") != std::string::npos ||
                                      !init.running(); }, 60));
  ASSERT_TRUE(init.running()) << read_file(dir.file("init.log"));
  ASSERT_TRUE(zk.start()) << "ZooKeeper did not start (java, /usr/share/java/zookeeper.jar): " << zk.log();
  // Once ZooKeeper serves, the waiting init must finish on its own. Its log must show the HTTP 500
  // it got before that.
  ASSERT_EQ(init.wait_exit(120), 0) << read_file(dir.file("init.log"));
  EXPECT_NE(read_file(dir.file("init.log")).find("HTTP 500"), std::string::npos) << read_file(dir.file("init.log"));
  // r2 gets the schema too, so both replicas have the replicated local tables.
  e2e::RunResult ri = qx_load(r2.url(), {"--init-schema", "--cluster", "quorix", "--replicated"});
  ASSERT_EQ(ri.status, 0) << ri.err;
  write_dumps(dumps.path(), 3, 1765000000, 3);
  // 3 dumps of 50 rows, sent in slices of 20 rows.
  e2e::RunResult r = qx_load(r1.url(), {"--instance", "a", "--state", dumps.file("state1"), "--once",
                                        "--slice-rows", "20", dumps.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same files again with a fresh state (as after losing it), through
  // each replica: whether the server is found holding them or drops the
  // repeated blocks, nothing is stored twice.
  for (const chtest::Server* s : {&r1, &r2}) {
    std::string state = dumps.file("state-again-" + std::to_string(s->http_port()));
    r = qx_load(s->url(), {"--instance", "a", "--state", state, "--once", "--slice-rows", "20", dumps.path()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const chtest::Server* s : {&r1, &r2}) {
    // Replication is asynchronous, so each replica is polled for up to 60 until it holds exactly
    // the 150 rows, none duplicated.
    ASSERT_TRUE(wait_until([&] { return s->query("SELECT count() FROM quorix.transactions_local") == "150"; }, 60))
        << s->query("SELECT count() FROM quorix.transactions_local");
    EXPECT_EQ(s->query("SELECT count() FROM quorix.intervals_local"), "3");
    // Counts (file, line) pairs stored more than once; it must be 0.
    EXPECT_EQ(s->query("SELECT count() FROM (SELECT file, line, count() c FROM quorix.transactions_local "
                       "GROUP BY file, line HAVING c > 1)"),
              "0");
  }
  // The Distributed view on r2 matches qx_dump over the same dumps, so the repeated loads changed
  // no totals.
  EXPECT_EQ(lines_of(r2.query("SELECT concat(IPv4NumToString(src), ',', toString(count()), ',', "
                              "toString(sum(flows)), ',', toString(sum(packets)), ',', toString(sum(bytes))) "
                              "FROM quorix.transactions GROUP BY src ORDER BY sum(bytes) DESC, src LIMIT 10 "
                              "FORMAT TSVRaw")),
            qx_dump_top({dumps.path()}));
}

}  // namespace
