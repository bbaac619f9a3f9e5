// The collectors as an operator runs them: help and version, the named
// command line, the counters line and the stats file, refusals at start-up,
// signals, repeated messages, standard output that is not a terminal.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/bytes.h"

namespace {

using e2e::contains;
using e2e::count_of;
using e2e::counter_lines;
using e2e::distinct_records;
using e2e::header_of;
using e2e::num;

using Bytes = std::vector<uint8_t>;
using e2e::Fields;

// qx_nf handles NetFlow v1/v5/v7 and quorix_nf handles v9 and IPFIX, as the version test shows;
// tests that loop over both send each one its own version.
const char* const kPrograms[] = {"qx_nf", "quorix_nf"};

// "name{labels}" -> value of a Prometheus text file
std::map<std::string, double> read_prometheus(const std::string& path) {
  std::map<std::string, double> m;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.rfind(' ');
    // The key is everything before the last space, so spaces inside label values stay in it:
    // quorix_dumps_total{collector="qx_nf"} 3 maps that whole series to 3. Callers use operator[],
    // so a series missing from the file reads as 0.
    m[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return m;
}

// Flow counts of the transaction lines of every final log.
double flows_in(const std::vector<std::string>& logs) {
  double flows = 0;
  for (const std::string& f : logs) {
    for (const std::string& line : e2e::dump_lines(f)) {
      size_t p = line.find("|FL");
      // Only lines that start with TI and hold |FL count; atof reads the digits after FL up to the
      // next '|', so ...|FL1|SI... adds 1.
      if (line.rfind("TI", 0) == 0 && p != std::string::npos) flows += atof(line.c_str() + p + 3);
    }
  }
  return flows;
}

// A v9 datagram of template records: each ID with the given (type, length) fields.
Bytes v9_templates(const std::vector<uint32_t>& ids, const std::vector<std::pair<int, int>>& fields,
                   uint32_t seq, uint32_t source_id = 0) {
  // Each template record is a 4-byte ID and field count plus 4 bytes per (type, length) pair. With
  // a three-field template, rec is 16 and one ID makes a 40-byte datagram.
  const size_t rec = 4 + 4 * fields.size();
  Bytes d(20 + 4 + rec * ids.size(), 0);
  // The 20-byte header holds version 9, the record count, the sequence number at 12 and the source
  // ID at 16; bytes 4 to 11 stay zero.
  put16(d, 0, 9);
  put16(d, 2, static_cast<uint32_t>(ids.size()));
  put32(d, 12, seq);
  put32(d, 16, source_id);
  // Flowset ID 0 marks a template flowset; its length counts its own 4-byte header, so the
  // three-field example gives 20.
  put16(d, 20, 0);
  put16(d, 22, static_cast<uint32_t>(4 + rec * ids.size()));
  size_t o = 24;
  for (uint32_t id : ids) {
    put16(d, o, id);
    put16(d, o + 2, static_cast<uint32_t>(fields.size()));
    for (size_t i = 0; i < fields.size(); ++i) {
      put16(d, o + 4 + 4 * i, static_cast<uint32_t>(fields[i].first));
      put16(d, o + 6 + 4 * i, static_cast<uint32_t>(fields[i].second));
    }
    o += rec;
  }
  return d;
}

// A v9 datagram with one data flowset of n records of rec_len bytes (all 0x01).
Bytes v9_data(uint32_t id, size_t n, size_t rec_len, uint32_t seq, uint32_t source_id = 0) {
  // Filling with 1 sets every record byte to 0x01 before the first 24 bytes are overwritten by
  // headers. v9_data(300, 4, 12) gives 20 + 4 + 48 = 72 bytes and a flowset length of 52.
  Bytes d(20 + 4 + n * rec_len, 1);
  put16(d, 0, 9);
  put16(d, 2, static_cast<uint32_t>(n));
  put32(d, 4, 0);
  put32(d, 8, 0);
  put32(d, 12, seq);
  put32(d, 16, source_id);
  // A data flowset's ID is the ID of the template its records follow.
  put16(d, 20, id);
  put16(d, 22, static_cast<uint32_t>(4 + n * rec_len));
  return d;
}

// --- help and version ----------------------------------------------------

TEST(HelpAndVersion, OnStandardOutputWithStatusZero) {
  for (const char* prog : kPrograms) {
    const std::string path = e2e::program_path(prog);
    for (const char* opt : {"--help", "-h"}) {
      // Both --help and -h print usage on standard output, starting with the program's path, and
      // leave standard error empty.
      e2e::RunResult r = e2e::run_program(path, {opt});
      EXPECT_EQ(r.status, 0) << prog << " " << opt;
      EXPECT_EQ(r.out.rfind("Usage: " + path + " --listen ADDR:PORT", 0), 0u) << r.out;
      for (const char* word : {"--stats-file", "QX_CLIENT_ID", "SIGHUP", "SIGUSR1"}) {
        EXPECT_TRUE(contains(r.out, word)) << prog << " " << word;
      }
      EXPECT_EQ(r.err, "");
    }
    e2e::RunResult r = e2e::run_program(path, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(prog) + " version " +
                         (std::string(prog) == "qx_nf" ? "2.4.2" : "2.4.6") + " build 1, " +
                         (std::string(prog) == "qx_nf" ? "NetFlow v1/v5/v7" : "NetFlow v9 and IPFIX") +
                         " collector, released 2026-12-16\n");
    // anything else keeps the usage text and its status
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"-h", "x"}, {"-v"}, {"--"}}) {
      // No arguments, stray arguments, -v or a bare -- print lower-case "usage:" with status 255,
      // unlike the status 0 for requested help.
      r = e2e::run_program(path, args);
      EXPECT_EQ(r.status, 255) << prog;
      EXPECT_TRUE(contains(r.out, "usage: " + path + " \t")) << r.out;
    }
  }
}

// --- the named form ------------------------------------------------------

TEST(NamedOptions, RefusalsNameTheOptionWithStatusTwo) {
  e2e::TempDir dir;
  const std::string conf = e2e::write_config(dir);
  // Indices matter below: args[7] is the --hash-size value and args[11] is the --interval value.
  const std::vector<std::string> good = {
      "--listen", "127.0.0.1:9",      "--prefix",   dir.file("pkt"), "--working-log",
      dir.file("working.log"), "--hash-size", "100", "--max-duration", "60",
      "--interval", "60", "--config", conf};
  // Each case is appended to an otherwise valid command line, so "--hash-size 1" gives that option
  // twice. Each refusal exits 2, names the option on standard error and never prints ready.
  struct Case {
    std::vector<std::string> extra;
    std::string names;
  } cases[] = {
      {{"--bogus"}, "unrecognized option '--bogus'"},
      {{"--stats-file"}, "option '--stats-file' requires a value"},
      {{"--owner", "no-such-user-qx"}, "--owner 'no-such-user-qx': no such user"},
      {{"--group", "no-such-group-qx"}, "--group 'no-such-group-qx': no such group"},
      {{"--hash-size", "1"}, "--hash-size given twice"},
  };
  for (const char* prog : kPrograms) {
    for (const Case& c : cases) {
      std::vector<std::string> args = good;
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      e2e::RunResult r = e2e::run_program(e2e::program_path(prog), args);
      EXPECT_EQ(r.status, 2) << prog << " " << c.names;
      EXPECT_TRUE(contains(r.err, c.names)) << r.err;
      EXPECT_FALSE(contains(r.out, "ready")) << r.out;
    }
    std::vector<std::string> args = good;
    // A size with a suffix is refused like the other named-option errors.
    args[7] = "12k";
    e2e::RunResult r = e2e::run_program(e2e::program_path(prog), args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "--hash-size '12k'")) << r.err;
    // values both forms share keep their long-standing checks and messages
    args = good;
    // An interval of 7 goes through the same check as alarm_duration in the config file; that
    // check exits 255 and reports on standard output.
    args[11] = "7";
    r = e2e::run_program(e2e::program_path(prog), args);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.out, "alarm_duration in conf file must be one of")) << r.out;
  }
}

TEST(NamedOptions, RunsAndGivesFinalLogsToNamedOwner) {
  // Ownership is handed over only when the test runs as root and both nobody and nogroup exist;
  // otherwise the final log must belong to the test's own effective user.
  const bool root = geteuid() == 0;
  const struct passwd* nobody = root ? getpwnam("nobody") : nullptr;
  const struct group* nogroup = root ? getgrnam("nogroup") : nullptr;
  for (const char* prog : kPrograms) {
    e2e::TempDir dir;
    e2e::CollectorOptions o;
    o.program = prog;
    o.named = {"--stats-file", dir.file("qx.prom")};
    if (nobody != nullptr && nogroup != nullptr) {
      o.named.insert(o.named.end(), {"--owner", "nobody", "--group", "nogroup"});
    }
    e2e::Collector c(dir, o);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    // The start-up output names the monitor port the harness chose.
    EXPECT_TRUE(contains(c.out(), "monitor port=" + std::to_string(c.port()) + "\n"));
    const bool v9 = std::string(prog) == "quorix_nf";
    // Each collector gets the version it decodes; the three distinct records become three flows in
    // the single final log.
    c.send(v9 ? e2e::make_v9(distinct_records(3, 0x0A000001u))
              : e2e::make_v5(distinct_records(3, 0x0A000001u)));
    ASSERT_TRUE(c.wait_drained());
    ASSERT_EQ(c.stop(), 0) << c.err();
    ASSERT_EQ(c.final_logs().size(), 1u);
    EXPECT_EQ(flows_in(c.final_logs()), 3.0);
    struct stat st {};
    ASSERT_EQ(stat(c.final_logs()[0].c_str(), &st), 0);
    if (nobody != nullptr && nogroup != nullptr) {
      EXPECT_EQ(st.st_uid, nobody->pw_uid);
      EXPECT_EQ(st.st_gid, nogroup->gr_gid);
    } else {
      EXPECT_EQ(st.st_uid, geteuid());
    }
  }
}

// --- counters ------------------------------------------------------------

// Everything sent is accounted for: records kept or dropped by cause, whole
// datagrams dropped by cause; the counters lines add up to the stats file,
// and what the lines call kept is what the dump files hold.
TEST(Counters, LinesAndStatsFileReconcileWithWhatWasSent) {
  e2e::TempDir dir;
  e2e::CollectorOptions o;
  o.program = "quorix_nf";
  o.hashsize = 2;  // a table that overflows
  o.interval = 2;
  o.named = {"--stats-file", dir.file("quorix.prom")};
  e2e::Collector c(dir, o);
  ASSERT_TRUE(c.start()) << c.out() << c.err();

  uint32_t seq = 1;
  // Both counts add up over the two rounds.
  uint64_t datagrams = 0, eligible = 0;
  // template 300 lacks most key fields: ineligible; its records are counted, not decoded
  const std::vector<std::pair<int, int>> thin = {{8, 4}, {12, 4}, {1, 4}};
  // Each round sends 7 datagrams: 5 eligible v9 records, a template plus 4 records of ineligible
  // template 300, a v5 datagram, a flowset for unknown template 999, a 2-byte datagram, and the
  // 264-record jumbo. That makes 269 eligible records per round.
  auto round = [&]() {
    c.send(e2e::make_v9(distinct_records(5, 0x0A000001u), seq++));
    c.send(v9_templates({300}, thin, seq++));
    // Three 4-byte fields make template 300's records 12 bytes long, so this flowset holds exactly
    // 4 of them.
    c.send(v9_data(300, 4, 12, seq++));
    c.send(e2e::make_v5(distinct_records(3, 0x0B000001u)));  // unsupported here
    c.send(v9_data(999, 2, 34, seq++));  // a template never sent
    c.send(Bytes{0, 9});                 // shorter than any header
    // a jumbo-frame export: 264 records in one datagram of over 9,000 bytes
    const Bytes jumbo = e2e::make_v9(distinct_records(264, 0x0C000001u), seq++);
    EXPECT_GT(jumbo.size(), 9000u);
    c.send(jumbo);
    datagrams += 7;
    eligible += 5 + 264;
  };
  round();
  ASSERT_TRUE(c.wait_drained());
  // before marks where the first round's dumps start among the counters lines.
  const size_t before = counter_lines(c.out()).size();
  // two dumps later every datagram of the first round has been decoded
  for (int i = 0; i < 600 && counter_lines(c.out()).size() < before + 2; ++i) {
    c.wait_for_output("\n\x01", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(counter_lines(c.out()).size(), before + 2) << c.out();
  round();
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.err();

  std::vector<Fields> lines = counter_lines(c.out());
  ASSERT_GE(lines.size(), 2u) << c.out();
  // Each counters line covers one dump, so summing them gives the run's totals.
  std::map<std::string, uint64_t> sum;
  for (const Fields& f : lines) {
    for (const char* k :
         {"datagrams", "records", "kept", "table_full", "allocation", "ineligible_template",
          "unknown_template_flowsets", "unsupported_version", "truncated", "exporter_table_full",
          "malformed", "kernel_drops", "suppressed"}) {
      sum[k] += num(f, k);
    }
    // time is a 20-character UTC stamp ending in Z, in the form YYYY-MM-DDTHH:MM:SSZ.
    EXPECT_EQ(f.at("time").size(), 20u);
    EXPECT_EQ(f.at("time").back(), 'Z');
    EXPECT_TRUE(f.count("dump_seconds") && f.count("file")) << c.out();
  }
  EXPECT_EQ(sum["datagrams"], datagrams);
  // Every eligible record is either kept or dropped for a full table or a failed allocation.
  // records counts only eligible ones, since template 300's records go to ineligible_template
  // instead.
  EXPECT_EQ(sum["kept"] + sum["table_full"] + sum["allocation"], eligible);
  EXPECT_EQ(sum["records"], eligible);
  // two slots: at most 2 keys fit in each interval, every other record is a table-full drop
  EXPECT_LE(sum["kept"], 2u * lines.size());
  EXPECT_EQ(sum["allocation"], 0u);
  EXPECT_EQ(sum["truncated"], 0u);
  // Over two rounds, 4 ineligible records per round give 8. One flowset per round for an unknown
  // template gives 2, and so do the one v5 datagram and the one 2-byte datagram.
  EXPECT_EQ(sum["ineligible_template"], 8u);
  EXPECT_EQ(sum["unknown_template_flowsets"], 2u);
  EXPECT_EQ(sum["unsupported_version"], 2u);
  EXPECT_EQ(sum["malformed"], 2u);
  // All datagrams came from one sender, which counts as one exporter.
  EXPECT_EQ(num(lines.back(), "exporters"), 1u);
  // The flows in the dump files must equal the kept count.
  EXPECT_EQ(flows_in(c.final_logs()), static_cast<double>(sum["kept"]));
  // the file each line names is a final log the collector wrote
  for (const Fields& f : lines) EXPECT_EQ(access(f.at("file").c_str(), R_OK), 0) << f.at("file");

  std::map<std::string, double> prom = read_prometheus(dir.file("quorix.prom"));
  // who leaves off the closing brace, so a cause label can follow it.
  const std::string who = "{collector=\"quorix_nf\"";
  // prom[] yields 0 for a missing series, so a missing series fails unless the matching sum is
  // also 0.
  EXPECT_EQ(prom[std::string("quorix_datagrams_received_total") + who + "}"], sum["datagrams"]);
  EXPECT_EQ(prom["quorix_records_decoded_total" + who + "}"], sum["records"]);
  EXPECT_EQ(prom["quorix_records_kept_total" + who + "}"], sum["kept"]);
  EXPECT_EQ(prom["quorix_records_dropped_total" + who + ",cause=\"table_full\"}"],
            sum["table_full"]);
  EXPECT_EQ(prom["quorix_records_dropped_total" + who + ",cause=\"ineligible_template\"}"],
            sum["ineligible_template"]);
  EXPECT_EQ(prom["quorix_flowsets_dropped_total" + who + ",cause=\"unknown_template\"}"],
            sum["unknown_template_flowsets"]);
  EXPECT_EQ(prom["quorix_datagrams_dropped_total" + who + ",cause=\"unsupported_version\"}"],
            sum["unsupported_version"]);
  EXPECT_EQ(prom["quorix_datagrams_dropped_total" + who + ",cause=\"malformed\"}"],
            sum["malformed"]);
  // One dump per counters line.
  EXPECT_EQ(prom["quorix_dumps_total" + who + "}"], static_cast<double>(lines.size()));
  // no counters in the dump files
  for (const std::string& f : c.final_logs()) {
    for (const std::string& line : e2e::dump_lines(f)) EXPECT_FALSE(contains(line, "datagrams="));
  }
}

TEST(Counters, ClassicCollectorCountsTheSame) {
  e2e::TempDir dir;
  e2e::CollectorOptions o;
  // With two slots, the 5 distinct v5 records keep 2 and drop 3 as table_full. The v9 datagram and
  // the 1-byte datagram count as one unsupported and one malformed, out of 3 datagrams.
  o.hashsize = 2;
  o.named = {"--stats-file", dir.file("qx.prom")};
  e2e::Collector c(dir, o);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  c.send(e2e::make_v5(distinct_records(5, 0x0A000001u)));
  c.send(e2e::make_v9(distinct_records(2, 0x0A000001u)));  // unsupported here
  c.send(Bytes{0});
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.err();
  std::vector<Fields> lines = counter_lines(c.out());
  ASSERT_EQ(lines.size(), 1u) << c.out();
  EXPECT_EQ(num(lines[0], "datagrams"), 3u);
  EXPECT_EQ(num(lines[0], "records"), 5u);
  EXPECT_EQ(num(lines[0], "kept"), 2u);
  EXPECT_EQ(num(lines[0], "table_full"), 3u);
  EXPECT_EQ(num(lines[0], "unsupported_version"), 1u);
  EXPECT_EQ(num(lines[0], "malformed"), 1u);
  EXPECT_EQ(num(lines[0], "exporters"), 1u);
  EXPECT_EQ(flows_in(c.final_logs()), 2.0);
  std::map<std::string, double> prom = read_prometheus(dir.file("qx.prom"));
  EXPECT_EQ(prom["quorix_records_kept_total{collector=\"qx_nf\"}"], 2.0);
  EXPECT_EQ(prom["quorix_records_dropped_total{collector=\"qx_nf\",cause=\"table_full\"}"], 3.0);
}

// Standard output that is a pipe or a file still shows each message when it
// happens, not at the next dump.
TEST(Counters, MessagesAppearWhenTheyHappen) {
  e2e::TempDir dir;
  e2e::CollectorOptions o;
  // A 600-second interval means no dump falls inside the 30-second wait, so the message has to be
  // written out on its own.
  o.interval = 600;
  e2e::Collector c(dir, o);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  c.send(e2e::make_v9(distinct_records(1, 0x0A000001u)));
  EXPECT_TRUE(c.wait_for_output("The Cisco netflow version 9 is not supported.\n", 30)) << c.out();
  EXPECT_EQ(c.stop(), 0);
}

// --- repeated messages ---------------------------------------------------

TEST(RepeatedMessages, OncePerSourcePerIntervalWithTheRepeatsCounted) {
  e2e::TempDir dir;
  e2e::CollectorOptions o;
  o.interval = 600;
  e2e::Collector c(dir, o);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  // These are 50 unsupported datagrams from each of two addresses. The message prints once per
  // address, 2 times, and the other 98 of the 100 count as suppressed.
  for (int i = 0; i < 50; ++i) {
    c.send(e2e::make_v9(distinct_records(1, 0x0A000001u)), "127.0.0.1");
    c.send(e2e::make_v9(distinct_records(1, 0x0A000001u)), "127.0.0.2");
  }
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0);
  EXPECT_EQ(count_of(c.out(), "The Cisco netflow version 9 is not supported.\n"), 2u) << c.out();
  std::vector<Fields> lines = counter_lines(c.out());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(num(lines[0], "unsupported_version"), 100u);
  EXPECT_EQ(num(lines[0], "suppressed"), 98u);
}

TEST(RepeatedMessages, TemplateCapMessageOncePerExporter) {
  e2e::TempDir dir;
  e2e::CollectorOptions o;
  o.program = "quorix_nf";
  o.interval = 600;
  e2e::Collector c(dir, o);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  const std::vector<std::pair<int, int>> fields = {{8, 4}, {12, 4}};
  uint32_t seq = 1;
  // IDs 256 to 521, 266 templates, go out in batches of 30 starting at 256, 286 and so on up to
  // 496: nine datagrams, the last with 26 IDs. A cap of 256 refuses the last 10; the message
  // prints once and the other 9 refusals count as suppressed.
  for (uint32_t first = 256; first < 256 + 266; first += 30) {
    std::vector<uint32_t> ids;
    for (uint32_t id = first; id < first + 30 && id < 256 + 266; ++id) ids.push_back(id);
    c.send(v9_templates(ids, fields, seq++));
  }
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0);
  EXPECT_EQ(count_of(c.out(), "Exceeding max templates number of 256\n"), 1u) << c.out();
  std::vector<Fields> lines = counter_lines(c.out());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(num(lines[0], "suppressed"), 9u);
}

// --- the header names an accepted exporter -------------------------------

TEST(ExporterTable, HeaderNamesTheLatestAcceptedExporterWhenTheTableIsFull) {
  e2e::TempDir dir;
  e2e::CollectorOptions o;
  o.program = "quorix_nf";
  o.interval = 600;
  e2e::Collector c(dir, o);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  // One address with 1000 source IDs fills the exporter table; the test drains after every
  // hundredth datagram so the collector catches up before more are sent.
  for (uint32_t sid = 0; sid < 1000; ++sid) {
    c.send(e2e::make_v9(distinct_records(1, 0x0A000001u), 1, sid), "127.0.0.1");
    if (sid % 100 == 99) {
      ASSERT_TRUE(c.wait_drained());
    }
  }
  // A new address finds the table full; it counts as exporter_table_full 1, and the header keeps
  // the value of the accepted sender.
  c.send(e2e::make_v9(distinct_records(1, 0x0A000002u), 1, 0), "127.0.0.2");  // refused
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0);
  ASSERT_EQ(c.final_logs().size(), 1u);
  const std::string header = header_of(c.final_logs()[0]);
  EXPECT_TRUE(contains(header, "|NL7F000001")) << header;
  std::vector<Fields> lines = counter_lines(c.out());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(num(lines[0], "exporter_table_full"), 1u);
  EXPECT_EQ(num(lines[0], "exporters"), 1000u);
}

// --- refusals at start-up ------------------------------------------------

TEST(StartUp, DumpDirectoriesThatWouldLoseEveryIntervalAreRefused) {
  e2e::TempDir dir;
  const std::string conf = e2e::write_config(dir);
  dir.write("afile", "");
  // The filesystem case runs only when /dev/shm is on another device than the temporary directory;
  // otherwise it is skipped and no directory is made there.
  struct stat shm {}, tmp {};
  const bool other_fs = stat("/dev/shm", &shm) == 0 && stat(dir.path().c_str(), &tmp) == 0 &&
                        shm.st_dev != tmp.st_dev;
  // mkdtemp fills in the X's in place, so the cases, built after it, use the created name.
  char shm_dir[] = "/dev/shm/qx_e2e_XXXXXX";
  ASSERT_TRUE(!other_fs || mkdtemp(shm_dir) != nullptr);
  struct Case {
    std::string prefix, working, message;
  } cases[] = {
      {dir.file("nodir/pkt"), dir.file("nodir/working.log"),
       "working log directory " + dir.file("nodir") + ": No such file or directory\n"},
      {dir.file("nodir/pkt"), dir.file("working.log"),
       "final log directory " + dir.file("nodir") + ": No such file or directory\n"},
      {dir.file("afile/pkt"), dir.file("working.log"),
       "final log directory " + dir.file("afile") + ": Not a directory\n"},
      {std::string(shm_dir) + "/pkt", dir.file("working.log"),
       "working log " + dir.file("working.log") + " and final logs " + shm_dir +
           "/pkt lie on different filesystems"},
  };
  for (const char* prog : kPrograms) {
    for (const Case& c : cases) {
      if (!other_fs && contains(c.message, "filesystems")) continue;
      e2e::CollectorOptions o;
      o.program = prog;
      o.conf = conf;
      o.interval = 60;
      o.hashsize = 100;
      o.maxduration = 60;
      o.prefix = c.prefix;
      o.working = c.working;
      e2e::Collector r(dir, o);
      // Start-up fails, the process exits 255 with the message on standard error, and it never
      // prints ready.
      EXPECT_FALSE(r.start()) << prog << " " << c.message;
      EXPECT_EQ(r.wait_exit(60), 255) << prog << " " << c.message;
      EXPECT_TRUE(contains(r.err(), c.message)) << r.err();
      EXPECT_FALSE(contains(r.out(), "ready")) << r.out();
    }
  }
  if (other_fs) rmdir(shm_dir);
}

// --- signals -------------------------------------------------------------

TEST(Signals, HangupAndQuitEndLikeTerminate) {
  for (const char* prog : kPrograms) {
    for (int sig : {SIGHUP, SIGQUIT}) {
      e2e::TempDir dir;
      e2e::CollectorOptions o;
      o.program = prog;
      o.interval = 600;
      e2e::Collector c(dir, o);
      ASSERT_TRUE(c.start()) << c.out() << c.err();
      const bool v9 = std::string(prog) == "quorix_nf";
      c.send(v9 ? e2e::make_v9(distinct_records(4, 0x0A000001u))
                : e2e::make_v5(distinct_records(4, 0x0A000001u)));
      ASSERT_TRUE(c.wait_drained());
      c.signal(sig);
      // no SIGTERM from the harness: the signal alone ends it
      EXPECT_EQ(c.wait_exit(60), 0) << prog << " signal " << sig;
      // Ending this way still writes the final log with all 4 flows.
      ASSERT_EQ(c.final_logs().size(), 1u);
      EXPECT_EQ(flows_in(c.final_logs()), 4.0);
    }
  }
}

TEST(Signals, User1PrintsTheCountersAndGoesOnUser2IsIgnored) {
  for (const char* prog : kPrograms) {
    e2e::TempDir dir;
    e2e::CollectorOptions o;
    o.program = prog;
    o.interval = 600;
    e2e::Collector c(dir, o);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    const bool v9 = std::string(prog) == "quorix_nf";
    c.send(v9 ? e2e::make_v9(distinct_records(4, 0x0A000001u))
              : e2e::make_v5(distinct_records(4, 0x0A000001u)));
    ASSERT_TRUE(c.wait_drained());
    // SIGUSR2 is sent first, so the rest of the test shows it neither ends the collector nor
    // disturbs counting.
    c.signal(SIGUSR2);
    // ask until the line shows the datagram decoded (it may still be in hand)
    bool seen = false;
    // Up to 100 tries of 100 ms each, asking anew with SIGUSR1, until the latest "interval so far"
    // line shows kept 4.
    for (int i = 0; i < 100 && !seen; ++i) {
      c.signal(SIGUSR1);
      c.wait_for_output("\n\x01", 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::vector<Fields> now = counter_lines(c.out(), " interval so far: ");
      seen = !now.empty() && num(now.back(), "kept") == 4;
    }
    EXPECT_TRUE(seen) << c.out() << c.err();
    // SIGUSR1 only prints the counters; it writes no final log.
    EXPECT_TRUE(c.final_logs().empty());
    c.send(v9 ? e2e::make_v9(distinct_records(2, 0x0B000001u), 2)
              : e2e::make_v5(distinct_records(2, 0x0B000001u)));
    ASSERT_TRUE(c.wait_drained());
    ASSERT_EQ(c.stop(), 0) << prog;
    // The final dump counts 4 + 2 = 6, so the SIGUSR1 lines did not reset the interval's counters.
    EXPECT_EQ(flows_in(c.final_logs()), 6.0);
    EXPECT_EQ(num(counter_lines(c.out()).at(0), "kept"), 6u);
  }
}

// A closed standard output does not end the collector.
TEST(Signals, ClosedStandardOutputDoesNotKill) {
  e2e::TempDir dir;
  e2e::CollectorOptions o;
  o.interval = 1;
  o.hashsize = 100;
  o.maxduration = 60;
  e2e::Collector c(dir, o);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  c.close_output();  // every later write to standard output fails
  // dumps each second write to standard output; wait for two of them
  const size_t files_at_start = c.final_logs().size();
  EXPECT_TRUE(c.wait_for_final_logs(files_at_start + 2)) << c.err();
  // A zero-second wait that returns -1 means the collector is still running.
  ASSERT_EQ(c.wait_exit(0), -1) << "ended: " << c.err();
  EXPECT_EQ(c.stop(), 0);
}

}  // namespace
