// Who feeds a collector and what the operator is told about it: the allow
// list, exporters refused for a full exporter table, messages held to once
// per source and message, and command lines that say more than the
// positional form can take.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::contains;
using e2e::count_of;
using e2e::counter_lines;
using e2e::distinct_records;
using e2e::header_of;
using e2e::num;
using e2e::read_file;
using e2e::transaction_lines;

using Bytes = std::vector<uint8_t>;
using e2e::Fields;

// A datagram the program decodes.
Bytes datagram(const std::string& program, int n, uint32_t base, uint32_t seq = 1) {
  return e2e::datagram_for(program, distinct_records(n, base), seq);
}

// A datagram of the given export version, otherwise empty.
Bytes version_only(uint32_t version) {
  Bytes d(24, 0);
  d[1] = static_cast<uint8_t>(version);
  return d;
}

// --- messages: once per source and per message ---------------------------

// A message already printed for a source must not hide a different one from
// the same source: each unsupported version is its own message.
TEST(RepeatedMessages, EachDifferentMessageOncePerSource) {
  struct Case {
    const char* program;
    uint32_t first, second;
  } cases[] = {{"qx_nf", 9, 8}, {"quorix_nf", 5, 8}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.program);
    e2e::TempDir dir;
    e2e::CollectorOptions o;
    o.program = k.program;
    e2e::Collector c(dir, o);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    for (int i = 0; i < 3; ++i) c.send(version_only(k.first));
    for (int i = 0; i < 3; ++i) c.send(version_only(k.second));
    ASSERT_TRUE(c.wait_drained());
    ASSERT_EQ(c.stop(), 0);
    for (uint32_t v : {k.first, k.second}) {
      EXPECT_EQ(count_of(c.out(), "The Cisco netflow version " + std::to_string(v) +
                                      " is not supported.\n"),
                1u)
          << c.out();
    }
    std::vector<Fields> lines = counter_lines(c.out());
    ASSERT_EQ(lines.size(), 1u) << c.out();
    EXPECT_EQ(num(lines[0], "unsupported_version"), 6u);
    EXPECT_EQ(num(lines[0], "suppressed"), 4u);
  }
}

// --- exporters refused for a full exporter table -------------------------

TEST(ExporterTable, EachRefusedExporterIsNamedOncePerInterval) {
  e2e::TempDir dir;
  e2e::CollectorOptions o;
  o.program = "quorix_nf";
  e2e::Collector c(dir, o);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  // 1000 exporters, each its own loopback address, fill the table
  for (uint32_t i = 0; i < 1000; ++i) {
    c.send(datagram("quorix_nf", 1, 0x0A000001u),
           "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    if (i % 100 == 99) {
      ASSERT_TRUE(c.wait_drained());
    }
  }
  const std::vector<std::string> refused = {"127.2.0.1", "127.2.0.2", "127.2.0.3"};
  for (int round = 0; round < 2; ++round) {
    for (const std::string& from : refused) c.send(datagram("quorix_nf", 1, 0x0B000001u), from);
  }
  c.send(datagram("quorix_nf", 1, 0x0A000001u, 2), "127.1.0.1");  // known: taken in
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0);
  for (const std::string& from : refused) {
    EXPECT_EQ(count_of(c.out(), "exporter table full: datagrams from " + from + " dropped\n"), 1u)
        << c.out();
  }
  EXPECT_EQ(count_of(c.out(), "exporter table full:"), 3u);
  std::vector<Fields> lines = counter_lines(c.out());
  ASSERT_EQ(lines.size(), 1u) << c.out();
  EXPECT_EQ(num(lines[0], "exporter_table_full"), 6u);
  EXPECT_EQ(num(lines[0], "suppressed"), 3u);
  EXPECT_EQ(num(lines[0], "exporters"), 1000u);
  EXPECT_EQ(num(lines[0], "records"), 1001u);
}

// --- the allow list ------------------------------------------------------

// Only listed sources feed the collector: the others are dropped before
// decoding (no exporter state, no records, not the header's exporter),
// counted in the counters line and the stats file, and named once each.
TEST(AllowList, OnlyListedSourcesAreDecodedOthersCountedAndNamed) {
  for (const char* program : {"qx_nf", "quorix_nf"}) {
    SCOPED_TRACE(program);
    e2e::TempDir dir;
    const std::string list = dir.write(
        "allow.conf", "# exporters of the lab\n\n  127.0.0.1\n127.0.1.0/24   # the test rack\n");
    e2e::CollectorOptions o;
    o.program = program;
    o.named = {"--allow", list, "--stats-file", dir.file("stats.prom")};
    e2e::Collector c(dir, o);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    EXPECT_TRUE(contains(c.out(), "allow list=" + list + " entries=2\n")) << c.out();
    c.send(datagram(program, 2, 0x0A000001u, 1), "127.0.0.1");
    c.send(datagram(program, 3, 0x0B000001u, 1), "127.0.0.2");
    c.send(datagram(program, 1, 0x0A000011u, 1), "127.0.1.77");
    c.send(datagram(program, 3, 0x0B000001u, 2), "127.0.0.2");
    c.send(datagram(program, 3, 0x0C000001u, 1), "127.0.2.1");
    ASSERT_TRUE(c.wait_drained());
    ASSERT_EQ(c.stop(), 0);

    EXPECT_EQ(count_of(c.out(), "not in the allow list: datagrams from 127.0.0.2 dropped\n"), 1u)
        << c.out();
    EXPECT_EQ(count_of(c.out(), "not in the allow list: datagrams from 127.0.2.1 dropped\n"), 1u);
    EXPECT_EQ(count_of(c.out(), "not in the allow list:"), 2u);
    std::vector<Fields> lines = counter_lines(c.out());
    ASSERT_EQ(lines.size(), 1u) << c.out();
    EXPECT_EQ(num(lines[0], "datagrams"), 5u);
    EXPECT_EQ(num(lines[0], "not_allowed"), 3u);
    EXPECT_EQ(num(lines[0], "records"), 3u);
    EXPECT_EQ(num(lines[0], "exporters"), 2u);
    EXPECT_EQ(num(lines[0], "suppressed"), 1u);

    ASSERT_EQ(c.final_logs().size(), 1u);
    const std::vector<std::string> tx = transaction_lines(c.final_logs());
    EXPECT_EQ(tx.size(), 3u);
    for (const std::string& t : tx) {
      EXPECT_FALSE(contains(t, "0B0000") || contains(t, "0C0000")) << t;
    }
    // the latest accepted exporter, not the latest sender
    EXPECT_TRUE(contains(header_of(c.final_logs()[0]), "7F00014D")) << header_of(c.final_logs()[0]);
    const std::string prom = read_file(dir.file("stats.prom"));
    EXPECT_TRUE(contains(prom, "quorix_datagrams_dropped_total{collector=\"" +
                                   std::string(program) + "\",cause=\"not_allowed\"} 3\n"))
        << prom;
  }
}

// Without a list nothing changes: every source is taken and neither the
// counters line nor the stats file has a not_allowed field.
TEST(AllowList, WithoutAListEverySourceIsTakenAndNothingIsAdded) {
  e2e::TempDir dir;
  e2e::CollectorOptions o;
  o.program = "quorix_nf";
  o.named = {"--stats-file", dir.file("stats.prom")};
  e2e::Collector c(dir, o);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  c.send(datagram("quorix_nf", 2, 0x0A000001u), "127.0.0.2");
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0);
  std::vector<Fields> lines = counter_lines(c.out());
  ASSERT_EQ(lines.size(), 1u) << c.out();
  EXPECT_EQ(num(lines[0], "kept"), 2u);
  EXPECT_FALSE(contains(c.out(), "not_allowed") || contains(c.out(), "allow list"));
  EXPECT_FALSE(contains(read_file(dir.file("stats.prom")), "not_allowed"));
}

// A list that cannot be read whole refuses the start, naming the file and
// the line, with the status of the other start-up failures.
TEST(AllowList, MalformedLineRefusesTheStartNamingFileAndLine) {
  const struct {
    const char* text;
    const char* message;  // after "allow list FILE"
  } cases[] = {
      {"127.0.0.1\n10.0.0.300\n", ":2: not an IPv4 or IPv6 address or prefix: '10.0.0.300'"},
      {"# routers\n\n10.0.0.0/33\n", ":3: not a prefix length from 0 to 32: '10.0.0.0/33'"},
      {"10.1.2.3/8\n", ":1: address bits set past the prefix length: '10.1.2.3/8' (the network "
                       "is 10.0.0.0/8)"},
      {"10.0.0.1 10.0.0.2\n",
       ":1: one address or prefix a line, or an IPv6 address and its alias: '10.0.0.1 10.0.0.2'"},
      {"router.example\n", ":1: not an IPv4 or IPv6 address or prefix: 'router.example'"},
      {"10.0.0.1/\n", ":1: not a prefix length from 0 to 32: '10.0.0.1/'"},
      {nullptr, ": No such file or directory"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    e2e::TempDir dir;
    const std::string list =
        k.text != nullptr ? dir.write("allow.conf", k.text) : dir.file("missing.conf");
    e2e::CollectorOptions o;
    o.program = "quorix_nf";
    o.named = {"--allow", list};
    e2e::Collector c(dir, o);
    EXPECT_FALSE(c.start());
    EXPECT_EQ(c.wait_exit(30), 255);
    EXPECT_EQ(c.err(), "allow list " + list + k.message + "\n");
  }
}

// --- command lines -------------------------------------------------------

// Every option of the named form, each as two words, is 22 arguments: the
// count of the positional form. The first word decides: named.
TEST(CommandLine, NamedFormWithEveryOptionPastTwentyTwoWords) {
  e2e::TempDir dir;
  const std::string list = dir.write("allow.conf", "127.0.0.1\n");
  e2e::CollectorOptions o;
  o.program = "quorix_nf";
  o.spaced = true;
  o.named = {"--owner", std::to_string(getuid()), "--group", std::to_string(getgid()),
             "--stats-file", dir.file("stats.prom"), "--allow", list};
  e2e::Collector c(dir, o);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  c.send(datagram("quorix_nf", 2, 0x0A000001u), "127.0.0.1");
  c.send(datagram("quorix_nf", 2, 0x0A000001u), "127.0.0.3");
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0);
  std::vector<Fields> lines = counter_lines(c.out());
  ASSERT_EQ(lines.size(), 1u) << c.out();
  EXPECT_EQ(num(lines[0], "kept"), 2u);
  EXPECT_EQ(num(lines[0], "not_allowed"), 1u);
  EXPECT_TRUE(contains(read_file(dir.file("stats.prom")), "cause=\"not_allowed\"} 1\n"));
}

// Words after the positional form's 22 are ignored, but named on start-up;
// the collector starts and runs as without them.
TEST(CommandLine, WordsAfterThePositionalFormAreNamedAndIgnored) {
  for (const char* program : {"qx_nf", "quorix_nf"}) {
    SCOPED_TRACE(program);
    e2e::TempDir dir;
    e2e::CollectorOptions o;
    o.program = program;
    o.extra = {"--stats-file", dir.file("stats.prom")};
    e2e::Collector c(dir, o);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    EXPECT_EQ(c.err(), "ignored 2 arguments after the 22 of the positional form: '--stats-file' '" +
                           dir.file("stats.prom") +
                           "' (named options need the named form, see --help)\n");
    c.send(datagram(program, 2, 0x0A000001u));
    ASSERT_TRUE(c.wait_drained());
    ASSERT_EQ(c.stop(), 0);
    EXPECT_EQ(transaction_lines(c.final_logs()).size(), 2u);
    EXPECT_NE(access(dir.file("stats.prom").c_str(), F_OK), 0);
  }
}

}  // namespace
