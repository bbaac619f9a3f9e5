// qx_dump as a query tool: filters, summaries, directories, time windows,
// parallel decoding and hostile input, on the real binary. Totals are
// checked against sums over the unfiltered JSON output of the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "format/line_codec.h"
#include "tests/e2e/harness.h"

namespace {

// kClientText and kClient must name the same client: the text reaches qx_dump through QX_CLIENT_ID
// in the environment, while the struct seeds the encoder in encode and in the hostile-input test.
// The two are kept in step by hand.
const char kClientText[] = "0x1A2B3C4D,0,0,7";
const ClientId kClient{{0x1A2B3C4D, 0, 0, 7}};
const std::string qx_dump = e2e::program_path("qx_dump");
// TZ=UTC makes times that qx_dump prints or parses without an offset read as UTC.
// DirectoryWithTimeWindow passes its own maps where it needs another zone.
const std::map<std::string, std::string> kEnv = {{"QX_CLIENT_ID", kClientText}, {"TZ", "UTC"}};

// Each inner vector is one run of plain lines; e2e::encode_runs turns the runs into file bytes
// scrambled under kClient.
std::string encode(const std::vector<std::vector<std::string>>& runs) { return e2e::encode_runs(runs, kClient); }

// Only lines ended by '\n' are kept, so a trailing fragment without a newline is dropped and an
// empty string gives an empty vector. For example, "a\nb" gives {"a"} and "a\n\n" gives {"a", ""}.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> v;
  size_t b = 0;
  for (size_t e; (e = s.find('\n', b)) != std::string::npos; b = e + 1) v.push_back(s.substr(b, e - b));
  return v;
}

// One transaction as qx_dump's JSON shows it.
struct Tx {
  std::string src, dst;
  long long bytes = 0, packets = 0, flows = 0, sport = 0, dport = 0, proto = 0;
};

// The pattern matches the quoted name and its colon, skips an optional opening quote, and captures
// up to the next comma, quote or closing brace. That reads string and number values alike from a
// flat one-line object, e.g. "64" for bytes in {"type":"transaction","bytes":64}. The first match
// wins, and "" comes back when the name is absent.
std::string json_field(const std::string& row, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(row, m, std::regex("\"" + name + "\":\"?([^,\"}]*)"))) return "";
  return m[1];
}

// Rows whose type is not "transaction" are skipped. std::stoll throws on an empty string, so a
// transaction row missing a counter ends the test with an exception rather than reading as 0.
std::vector<Tx> transactions(const std::string& json) {
  std::vector<Tx> v;
  for (const std::string& row : split_lines(json)) {
    if (json_field(row, "type") != "transaction") continue;
    Tx t;
    t.src = json_field(row, "src");
    t.dst = json_field(row, "dst");
    t.bytes = std::stoll(json_field(row, "bytes"));
    t.packets = std::stoll(json_field(row, "packets"));
    t.flows = std::stoll(json_field(row, "flows"));
    t.sport = std::stoll(json_field(row, "sport"));
    t.dport = std::stoll(json_field(row, "dport"));
    t.proto = std::stoll(json_field(row, "proto"));
    v.push_back(t);
  }
  return v;
}

// Final logs of a classic collector after a few datagrams of varied flows
// over two dump intervals.
class CollectorFiles : public testing::Test {
 protected:
  // The collector runs once for the whole suite, and its results are kept in static pointers that
  // every test reads. It receives six datagrams of 20 v5 records each, with a timed dump forced
  // between the third and the fourth.
  static void SetUpTestSuite() {
    dir_ = new e2e::TempDir;
    e2e::CollectorOptions opts;
    opts.conf = e2e::write_config(*dir_);
    opts.env = {{"QX_CLIENT_ID", kClientText}};
    opts.interval = 2;
    e2e::Collector c(*dir_, opts);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    for (uint32_t d = 0; d < 6; ++d) {
      std::vector<e2e::V5Record> recs;
      for (uint32_t i = 0; i < 20; ++i) {
        e2e::V5Record r;
        r.src = (i % 3 == 0 ? 0x0A000001 : 0xAC100000) + i % 5;
        r.dst = 0xC0A80100 + (i + d) % 7;
        r.packets = 1 + i;
        // Bytes grow with i and d, and record 7 gets 2,000,000 extra so "bytes > 1M" matches in
        // each datagram. For example, with d=0 and i=7 the count is 100*8*1 + 2000000 = 2000800.
        r.bytes = 100 * (1 + i) * (1 + d) + (i == 7 ? 2000000 : 0);
        r.sport = static_cast<uint16_t>(1024 + i);
        // Every fourth record (i = 0, 4, 8, 12, 16) is TCP to port 443 and the rest are UDP to
        // port 53, giving the port and proto cases both matches and non-matches.
        r.dport = i % 4 == 0 ? 443 : 53;
        r.proto = i % 4 == 0 ? 6 : 17;
        r.in_if = static_cast<uint16_t>(i % 3);
        recs.push_back(r);
      }
      c.send(e2e::make_v5(recs, d * 20));
      if (d == 2) {
        // A timed dump between the datagrams: the flows span several files.
        ASSERT_TRUE(c.wait_drained());
        // Waiting for one more final log than exist now makes the dump finish before datagram 3 is
        // sent. This is what guarantees at least two files.
        ASSERT_TRUE(c.wait_for_final_logs(c.final_logs().size() + 1));
      }
    }
    // Draining before stop lets every datagram reach the collector's counters.
    ASSERT_TRUE(c.wait_drained());
    ASSERT_EQ(c.stop(), 0) << c.out() << c.err();
    // The Collector c dies at the end of this function, so the file names are copied to the heap
    // for the tests that follow.
    files_ = new std::vector<std::string>(c.final_logs());
  }
  static void TearDownTestSuite() {
    delete files_;
    delete dir_;
  }
  // args is taken by value and the files are appended after the options, so every call reads the
  // same files in the same order, with kEnv.
  static e2e::RunResult run(std::vector<std::string> args) {
    args.insert(args.end(), files_->begin(), files_->end());
    return e2e::run_program(qx_dump, args, kEnv);
  }
  static e2e::TempDir* dir_;
  static std::vector<std::string>* files_;
};
e2e::TempDir* CollectorFiles::dir_ = nullptr;
std::vector<std::string>* CollectorFiles::files_ = nullptr;

TEST_F(CollectorFiles, FiltersAndSummariesAgreeWithTheUnfilteredJson) {
  ASSERT_GE(files_->size(), 2u);
  // The unfiltered JSON is the reference: each expected count and sum below is computed here from
  // its rows, not by qx_dump.
  e2e::RunResult all = run({"--format", "json"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::vector<Tx> txs = transactions(all.out);
  ASSERT_GT(txs.size(), 10u);
  // Each case pairs a filter expression with a predicate written by hand that must select the same
  // transactions; "1M" is taken as 1000000.
  struct Case {
    const char* filter;
    std::function<bool(const Tx&)> keep;
  } cases[] = {
      {"any", [](const Tx&) { return true; }},
      {"src net 10.0.0.0/8", [](const Tx& t) { return t.src.rfind("10.", 0) == 0; }},
      {"dst port 443", [](const Tx& t) { return t.dport == 443; }},
      {"proto udp and not src host 172.16.0.1",
       [](const Tx& t) { return t.proto == 17 && t.src != "172.16.0.1"; }},
      {"bytes > 1M or (port 443 && packets >= 5)",
       [](const Tx& t) { return t.bytes > 1000000 || ((t.sport == 443 || t.dport == 443) && t.packets >= 5); }},
      {"host 192.168.1.3", [](const Tx& t) { return t.src == "192.168.1.3" || t.dst == "192.168.1.3"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    long long n = 0, bytes = 0, packets = 0;
    std::map<std::string, long long> by_src;
    for (const Tx& t : txs)
      if (c.keep(t)) ++n, bytes += t.bytes, packets += t.packets, by_src[t.src] += t.bytes;
    // Each filter must match something, so an empty output cannot pass on zero totals.
    ASSERT_GT(n, 0);
    e2e::RunResult r = run({"--filter", c.filter, "--type", "transaction", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Tx> got = transactions(r.out);
    EXPECT_EQ(static_cast<long long>(got.size()), n);
    // With --type transaction, every output line must be a transaction row.
    EXPECT_EQ(split_lines(r.out).size(), got.size());  // --type: no other lines
    // Grouped by protocol, the counters add up to the same totals.
    r = run({"--filter", c.filter, "--aggregate", "proto", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows = split_lines(r.out);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0], "proto,transactions,flows,packets,bytes");
    long long sum_n = 0, sum_bytes = 0, sum_packets = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
      long long p, tr, fl, pk, by;
      // The proto column must be numeric, and every row must have exactly five integer fields.
      ASSERT_EQ(sscanf(rows[i].c_str(), "%lld,%lld,%lld,%lld,%lld", &p, &tr, &fl, &pk, &by), 5);
      sum_n += tr, sum_packets += pk, sum_bytes += by;
    }
    // The per-protocol sums must equal the filtered totals; the flows column is parsed but not
    // checked.
    EXPECT_EQ(sum_n, n);
    EXPECT_EQ(sum_bytes, bytes);
    EXPECT_EQ(sum_packets, packets);
    // Top source by bytes.
    r = run({"--filter", c.filter, "--top", "1", "--by", "src", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The strict > keeps the first source in the map's string order on a tie. by_src is non-empty
    // because n > 0 was asserted.
    auto best = by_src.begin();
    for (auto it = by_src.begin(); it != by_src.end(); ++it)
      if (it->second > best->second) best = it;
    // Only src and bytes come from the reference. transactions, flows and packets are copied from
    // the output itself, so this checks the field order and that there is exactly one line.
    EXPECT_EQ(r.out, "{\"src\":\"" + best->first + "\",\"transactions\":" +
                         json_field(r.out, "transactions") + ",\"flows\":" + json_field(r.out, "flows") +
                         ",\"packets\":" + json_field(r.out, "packets") +
                         ",\"bytes\":" + std::to_string(best->second) + "}\n");
  }
  // The text table: aligned columns and a total line.
  e2e::RunResult r = run({"--top", "3", "--by", "ip"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows = split_lines(r.out);
  ASSERT_EQ(rows.size(), 5u) << r.out;
  EXPECT_TRUE(std::regex_match(rows[0], std::regex("ip +transactions  flows  packets +bytes  share"))) << r.out;
  EXPECT_EQ(rows[0].size(), rows[1].size()) << r.out;
  EXPECT_TRUE(std::regex_match(rows[4], std::regex("total: [0-9]+ transactions, .* bytes"))) << r.out;
}

TEST_F(CollectorFiles, ParallelOutputIsTheOneThreadOutput) {
  // A damaged copy in the middle: its message comes at its place too.
  std::string bytes;
  {
    // The first final log is read whole so that a truncated copy can be written from it.
    FILE* fp = fopen(files_->front().c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    for (int ch; (ch = getc(fp)) != EOF;) bytes.push_back(static_cast<char>(ch));
    fclose(fp);
  }
  // Dropping the last two bytes makes a file that ends in the middle of its data.
  std::string cut = dir_->write("cut", bytes.substr(0, bytes.size() - 2));
  std::vector<std::string> many;
  // The file list appears five times, with the cut copy after the third pass, so the error has to
  // be reported in the middle of the output.
  for (int i = 0; i < 5; ++i) {
    many.insert(many.end(), files_->begin(), files_->end());
    if (i == 2) many.push_back(cut);
  }
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--format", "csv"}, {"--format", "json", "--filter", "proto udp"},
           {"--aggregate", "src,dport"}, {"--top", "5", "--by", "port", "--order", "packets"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> one = args, four = args;
    one.insert(one.end(), {"--threads", "1"});
    four.insert(four.end(), {"--threads", "4"});
    one.insert(one.end(), many.begin(), many.end());
    four.insert(four.end(), many.begin(), many.end());
    e2e::RunResult a = e2e::run_program(qx_dump, one, kEnv), b = e2e::run_program(qx_dump, four, kEnv);
    // Status 1 marks damaged input, yet the output is not empty, so decoding goes on past the cut
    // file.
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(b.status, 1);
    EXPECT_FALSE(a.out.empty());
    // stdout and stderr must match byte for byte between one and four threads, so the results come
    // out in argument order.
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    EXPECT_NE(a.err.find(cut + ": truncated"), std::string::npos) << a.err;
  }
}

TEST_F(CollectorFiles, StandardInputAndDirectoryArgument) {
  e2e::RunResult want = run({});
  ASSERT_EQ(want.status, 0) << want.err;
  // The files are piped back to back into "qx_dump -" through sh, with each name in single quotes.
  std::string cmd = "cat";
  for (const std::string& f : *files_) cmd += " '" + f + "'";
  cmd += " | '" + qx_dump + "' -";
  // Several final logs back to back read like a working log with several runs.
  e2e::RunResult r = e2e::run_program("/bin/sh", {"-c", cmd}, kEnv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want.out);
  // Passing the directory alone must give the same output as listing its final logs.
  r = e2e::run_program(qx_dump, {dir_->path()}, kEnv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want.out);
}

// Files one minute apart, each with transactions 10 s apart; the window
// picks files by the time in their names and lines by their own time.
TEST(QxDumpQueryE2E, DirectoryWithTimeWindow) {
  e2e::TempDir dir;
  // The nested directories give -R something to walk.
  mkdir(dir.file("a").c_str(), 0755);
  mkdir(dir.file("a/b").c_str(), 0755);
  const uint32_t t0 = 1270000200;  // 2010-03-31T01:50:00Z
  std::vector<std::string> expect_lines;
  for (uint32_t f = 0; f < 5; ++f) {
    uint32_t start = t0 + 60 * f;
    char buf[128];
    snprintf(buf, sizeof buf, "CR1%x2|\n", start);
    std::vector<std::string> run{buf};
    // Each file holds six transactions, at start+0 through start+50.
    for (uint32_t s = 0; s < 60; s += 10) {
      snprintf(buf, sizeof buf, "TI%08X|FL1|TS0|DU0", start + s);
      run.push_back(buf);
      // window 01:51:30 .. 01:53:00
      if (start + s >= t0 + 90 && start + s < t0 + 180) expect_lines.push_back(buf);
    }
    // Each file is named after start+60, and the files alternate between a and a/b, so time order
    // crosses subdirectories.
    snprintf(buf, sizeof buf, "%s/pkt_%08X", f % 2 ? "a" : "a/b", start + 60);
    dir.write(buf, encode({run}));
  }
  // A non-dump file and an empty working log in the tree must not change the status or the output.
  dir.write("a/notes.txt", "not a dump");
  dir.write("a/work.log", "");
  // Everything, in time order across subdirectories.
  e2e::RunResult r = e2e::run_program(qx_dump, {"--format", "raw", "--type", "transaction", "-R", dir.path()}, kEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = split_lines(r.out);
  // Five files of six transactions each give 30 lines.
  ASSERT_EQ(lines.size(), 30u);
  // The TI times are fixed-width uppercase hex, so string order is time order.
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));

  // These are two spellings of one window: plain local times under TZ=UTC with --to lacking
  // seconds, and ISO times with offsets, where 03:51:30+02:00 is 01:51:30Z.
  for (std::vector<std::string> window : std::vector<std::vector<std::string>>{
           {"--from", "2010-03-31 01:51:30", "--to", "2010-03-31 01:53"},
           {"--from", "2010-03-31T03:51:30+02:00", "--to", "2010-03-31T01:53:00Z"}}) {
    std::vector<std::string> args = window;
    args.insert(args.end(), {"--format", "raw", "--type", "transaction", "-R", dir.path()});
    r = e2e::run_program(qx_dump, args, {{"QX_CLIENT_ID", kClientText}, {"TZ", "UTC"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(split_lines(r.out), expect_lines);
  }
  // --utc against a local zone an hour east.
  r = e2e::run_program(qx_dump,
                       {"--utc", "--from", "2010-03-31 01:51:30", "--to", "2010-03-31 01:53", "--format", "raw",
                        "--type", "transaction", "-R", dir.path()},
                       {{"QX_CLIENT_ID", kClientText}, {"TZ", "CET-1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(split_lines(r.out), expect_lines);

  // Headers: the files that hold the window, whose interval starts before its end.
  r = e2e::run_program(qx_dump, {"--from", "2010-03-31 01:51:30", "--to", "2010-03-31 01:53", "--type",
                                 "header", "--format", "csv", "-R", dir.path()},
                       kEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  lines = split_lines(r.out);
  // The three lines are the CSV header plus the headers of files 1 and 2. File 0's interval ends
  // at 01:51:00, before the window opens, and file 3 starts at 01:53:00, the window's end.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_NE(lines[1].find("2010-03-31T01:51:00Z"), std::string::npos) << r.out;
  EXPECT_NE(lines[2].find("2010-03-31T01:52:00Z"), std::string::npos) << r.out;

  r = e2e::run_program(qx_dump, {"--from", "yesterday", dir.path()}, kEnv);
  // A bad option value gives status 2, apart from the 1 used for damaged data.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--from: not a time: yesterday"), std::string::npos) << r.err;
}

TEST(QxDumpQueryE2E, NarrowCsvSignedPortsVersionAndFilterErrors) {
  e2e::TempDir dir;
  std::string f = dir.write("pkt_4BB2AA48",
                            encode({{"CR6b8b45674bb2aa48327b23c6|NL0A000001|\n",
                                     "TI4BB2A9A0|BY64|PK1|FL1|SIC0A80001|DI0A000002|SPFFFFFFB0|DP35|PR11|TS10|DU0"}}));
  // With --signed-ports the source port is printed signed, as -80 in the expected row.
  e2e::RunResult r = e2e::run_program(qx_dump, {"--type", "transaction", "--format", "csv", "--signed-ports", f}, kEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "file,run,line,type,time,bytes,packets,flows,src,dst,sport,dport,proto,nexthop,in_if,out_if,tos,"
            "src_as,dst_as,duration\n" +
                f + ",1,2,transaction,2010-03-31T01:47:12Z,64,1,1,192.168.0.1,10.0.0.2,-80,53,17,0.0.0.0,0,0,16,0,0,0\n");
  r = e2e::run_program(qx_dump, {"--type", "header", "--format", "csv", f}, kEnv);
  // Header rows have their own column list; only the CSV header line is compared.
  EXPECT_EQ(split_lines(r.out)[0],
            "file,run,line,type,id,time,exporter,export_packets,export_lost,entry_alert,entry_count,"
            "entry_mean,entry_deviation,entry_fold,traffic_alert,traffic_bytes,traffic_mean,"
            "traffic_deviation,traffic_fold,rule_from,rule_to");

  r = e2e::run_program(qx_dump, {"--version"});
  EXPECT_EQ(r.status, 0);
  // The version line is the name, a dotted number and a parenthesized run of digits and dashes.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("qx_dump [0-9.]+ \\([0-9-]+\\)\n"))) << r.out;
  r = e2e::run_program(qx_dump, {"--help"});
  for (const char* o : {"--from", "--to", "--utc", "-R", "--type", "--filter", "--top", "--by", "--order",
                        "--aggregate", "--signed-ports", "--threads", "--version", "--client-id"})
    EXPECT_NE(r.out.find(o), std::string::npos) << o;

  // Each bad filter must give status 2 and no stdout, and its message must contain word.
  struct Bad {
    const char* expr;
    const char* word;  // the word the message points at
  } bad[] = {{"src net 10.0.0.0/8 and dst prot 443", "\"prot\""},
             {"port", "ends where a port number"},
             {"(proto tcp", "ends where \")\""},
             {"bytes > lots", "\"lots\""},
             {"src net 10.0.0.0/33", "\"10.0.0.0/33\""},
             {"proto tcp dport 1", "\"dport\""},
             {"", "empty"}};
  for (const Bad& b : bad) {
    r = e2e::run_program(qx_dump, {"--filter", b.expr, f}, kEnv);
    EXPECT_EQ(r.status, 2) << b.expr;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(b.word), std::string::npos) << b.expr << "\n" << r.err;
  }
  // The caret sits under the offending word.
  r = e2e::run_program(qx_dump, {"--filter", "dst port 443 or src prot 80", f}, kEnv);
  std::vector<std::string> msg = split_lines(r.err);
  ASSERT_EQ(msg.size(), 3u) << r.err;
  EXPECT_EQ(msg[2].find('^'), msg[1].find("prot")) << r.err;
}

// A hostile filter: nesting that would exhaust the stack is refused with
// status 2, and a long expression is quoted only around the fault.
TEST(QxDumpQueryE2E, DeepOrLongFilterIsRefusedShortly) {
  e2e::TempDir dir;
  std::string f = dir.write("pkt_4BB2AA48",
                            encode({{"CR6b8b45674bb2aa48327b23c6|NL0A000001|\n",
                                     "TI4BB2A9A0|BY64|PK1|FL1|SIC0A80001|DI0A000002|SP50|DP35|PR11|TS0|DU0"}}));
  auto repeat = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  // Deep parentheses, "not" chains, "!" chains and mixed "(not " nesting (300 × 2 = 600 levels)
  // all pass the 256-level limit. The message must stay under 400 bytes, so the huge expression is
  // not echoed.
  for (const std::string& expr : {repeat("(", 30000) + "any" + repeat(")", 30000), repeat("not ", 30000) + "any",
                                  repeat("!", 100000) + "any", repeat("(not ", 300) + "any" + repeat(")", 300)}) {
    e2e::RunResult r = e2e::run_program(qx_dump, {"--filter", expr, f}, kEnv);
    EXPECT_EQ(r.status, 2) << expr.substr(0, 20) << "\n" << r.err.substr(0, 300);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("qx_dump: --filter: more than 256 levels of parentheses and \"not\" at character ", 0), 0u)
        << r.err.substr(0, 300);
    EXPECT_LT(r.err.size(), 400u);
  }
  // 256 levels are still a filter.
  e2e::RunResult r = e2e::run_program(
      qx_dump, {"--format", "raw", "--filter", repeat("(", 128) + repeat("not ", 127) + "not proto udp" + repeat(")", 128), f},
      kEnv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("TI4BB2A9A0"), std::string::npos) << r.out;

  // 128 KB of filter with a fault near its end: a short message, the caret
  // under the word, and its character offset.
  std::string expr = repeat("proto udp and ", 9000) + "dst prot 53 and any";
  r = e2e::run_program(qx_dump, {"--filter", expr, f}, kEnv);
  EXPECT_EQ(r.status, 2);
  std::vector<std::string> msg = split_lines(r.err);
  ASSERT_EQ(msg.size(), 3u) << r.err.substr(0, 300);
  // The offset is 1-based: the 0-based index from find plus one.
  EXPECT_EQ(msg[0].rfind("qx_dump: --filter: unexpected \"prot\" at character " +
                             std::to_string(expr.find("prot 53") + 1) + ", expected",
                         0),
            0u)
      << msg[0];
  // The quoted excerpt is cut short and starts with "  ...", and the four carets sit under "prot".
  EXPECT_LT(msg[1].size(), 120u) << msg[1];
  EXPECT_EQ(msg[1].rfind("  ...", 0), 0u) << msg[1];
  EXPECT_EQ(msg[2].find("^^^^"), msg[1].find("prot 53")) << r.err;
  // Chains of and/or are not nesting: the same length, well formed, filters.
  r = e2e::run_program(qx_dump, {"--format", "raw", "--filter", repeat("proto udp and ", 9000) + "dst port 53", f}, kEnv);
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
  EXPECT_NE(r.out.find("TI4BB2A9A0"), std::string::npos);
}

// Hostile and broken input: memory stays bounded and every fault is named
// with its offset.
TEST(QxDumpQueryE2E, EndlessHugeEmptyAndOddlyNamedInput) {
  e2e::TempDir dir;
  // An endless input stops at once instead of being read into memory.
  e2e::RunResult r = e2e::run_program(qx_dump, {"/dev/zero"}, kEnv, 60);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/dev/zero: damaged line at byte offset 0: its length prefix gives"), std::string::npos)
      << r.err;

  // A length prefix of 65536 after a good header: reading ends there.
  std::string header = "CR6b8b45674bb2aa48327b23c6|\n";
  std::string good = encode({{header}});
  // The scrambler is seeded as encode seeds it, and encoding the header moves its key stream to
  // where the next line begins.
  scram_state st;
  scram_seed(&st, kClient, -1);
  std::vector<unsigned char> tmp(header.size() + 5);
  std::string scratch = header;  // the encoder scrambles its input in place
  scram_encode_line(&st, scratch.data(), scratch.size(), tmp.data());
  std::string huge = good;
  // The three prefix bytes are XORed with the next key bytes; according to the expected message,
  // the decoder reads them as a length of 65536.
  for (unsigned char b : {0x84, 0x80, 0x00}) huge.push_back(static_cast<char>(b ^ scram_key_byte(&st)));
  // The filler runs past 65536 bytes, so the rejection must come from the limit, not from the file
  // ending early.
  huge.append(70000, 'x');
  std::string f = dir.write("huge", huge);
  r = e2e::run_program(qx_dump, {"--format", "raw", f}, kEnv);
  EXPECT_EQ(r.status, 1);
  // The good header is still printed before the error, which points at the byte right after it.
  EXPECT_EQ(r.out, header);
  EXPECT_EQ(r.err, "qx_dump: " + f + ": damaged line at byte offset " + std::to_string(good.size()) +
                       ": its length prefix gives 65536 bytes, above the longest possible line (65535 bytes)\n");

  // An empty final log is a lost dump; an empty working log is just empty.
  std::string empty_final = dir.write("pkt_4BB2AA48", "");
  std::string empty_work = dir.write("work.log", "");
  r = e2e::run_program(qx_dump, {empty_work}, kEnv);
  EXPECT_EQ(r.status, 0) << r.err;
  r = e2e::run_program(qx_dump, {empty_final}, kEnv);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qx_dump: " + empty_final +
                       ": damaged at byte offset 0: the final log is empty (every dump has a header line)\n");

  // A file name that is not UTF-8 still gives valid JSON.
  std::string odd = dir.write("caf\xe9\xff_4BB2AA48", good);
  r = e2e::run_program(qx_dump, {"--format", "json", odd}, kEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("caf\\u00e9\\u00ff_4BB2AA48\""), std::string::npos) << r.out;
  std::string valid = dir.write("caf\xc3\xa9_4BB2AA48", good);
  r = e2e::run_program(qx_dump, {"--format", "json", valid}, kEnv);
  EXPECT_NE(r.out.find("caf\xc3\xa9_4BB2AA48\""), std::string::npos) << r.out;
}

}  // namespace
