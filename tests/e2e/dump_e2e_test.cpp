// Dump files as an operator meets them: the real classic collector, v5
// datagrams on loopback, SIGTERM, and the final logs decoded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

bool parse_final_name(const std::string& path, uint32_t* t) {
  static const std::regex name(".*/pkt_([0-9A-F]{8})$");
  std::smatch m;
  if (!std::regex_match(path, m, name)) return false;
  *t = static_cast<uint32_t>(strtoul(m[1].str().c_str(), nullptr, 16));
  return true;
}

// The interval start carried by a header line ("CR" random, time, random):
// the time is not separable from the random numbers by itself, so it is
// recognised as a lower-case hexadecimal substring near the expected value.
bool header_holds_time(const std::string& header, uint32_t t) {
  char hex[16];
  snprintf(hex, sizeof hex, "%x", t);
  return header.compare(0, 2, "CR") == 0 && header.find(hex, 2) != std::string::npos;
}

e2e::V5Record flow(uint32_t src, uint32_t dst, uint32_t bytes, uint32_t packets) {
  e2e::V5Record r;
  r.src = src;
  r.dst = dst;
  r.bytes = bytes;
  r.packets = packets;
  r.sport = 80;
  r.dport = 443;
  r.proto = 6;
  return r;
}

TEST(DumpFilesE2E, TrafficReachesTheFinalLogAtTermination) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.interval = 600;
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  c.send(e2e::make_v5({flow(0x0A000001, 0x0A000002, 1000, 1),
                       flow(0x0A000001, 0x0A000002, 2000, 3),
                       flow(0x0A000003, 0x0A000002, 64, 1)}));
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();
  EXPECT_EQ(c.err(), "");

  auto logs = c.final_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(access(c.working_log().c_str(), F_OK), 0);
  auto lines = e2e::dump_lines(logs[0]);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("CR[0-9a-f]+\\|NL7F000001\\|\n")))
      << lines[0];
  const std::regex tx(
      "TI[0-9A-F]{8}(\\|BY3000\\|PK4\\|FL2\\|SI0A000001|\\|BY64\\|PK1\\|FL1\\|SI0A000003)"
      "\\|DI0A000002\\|SP50\\|DP1BB\\|PR6\\|TS0\\|DU[0-9A-F]+");
  EXPECT_TRUE(std::regex_match(lines[1], tx)) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], tx)) << lines[2];
  EXPECT_NE(lines[1].find("SI0A000001"), lines[2].find("SI0A000001"));
}

TEST(DumpFilesE2E, IdleIntervalsAndAFinalDumpRightAfterATimedOneKeepEveryFile) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.interval = 2;
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  // The first timed dump comes without any traffic before it.
  ASSERT_TRUE(c.wait_for_final_logs(1, 60));
  c.send(e2e::make_v5({flow(0x0A000009, 0x0A000002, 77, 1)}));
  ASSERT_TRUE(c.wait_drained());
  // Terminate at once: the final dump usually falls in the same second as
  // the timed dump just seen, and must not replace its file.
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();
  EXPECT_EQ(c.err(), "");

  auto logs = c.final_logs();
  ASSERT_GE(logs.size(), 2u);
  auto first = e2e::dump_lines(logs[0]);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::regex_match(first[0], std::regex("CR[0-9a-f]+\\|\n"))) << first[0];

  int seen = 0;
  uint32_t prev = 0;
  for (size_t i = 0; i < logs.size(); ++i) {
    SCOPED_TRACE(logs[i]);
    uint32_t t = 0;
    ASSERT_TRUE(parse_final_name(logs[i], &t));
    auto lines = e2e::dump_lines(logs[i]);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].compare(0, 2, "CR"), 0);
    // Each interval starts where the one before was dumped (that file's name
    // may have moved one second on to stay clear of its neighbour, and a dump
    // may straddle a second), so a missing file shows as a break in the chain.
    if (i > 0) {
      EXPECT_TRUE(header_holds_time(lines[0], prev - 1) || header_holds_time(lines[0], prev) ||
                  header_holds_time(lines[0], prev + 1))
          << lines[0];
    }
    for (size_t k = 1; k < lines.size(); ++k) {
      EXPECT_EQ(lines[k].compare(0, 2, "TI"), 0);
      if (lines[k].find("|BY77|PK1|FL1|SI0A000009|") != std::string::npos) ++seen;
    }
    prev = t;
  }
  EXPECT_EQ(seen, 1);
}

// Between batches the collector lets datagrams gather in its socket for a
// moment. A dump asked for meanwhile (SIGALRM), and a termination, still
// find every datagram sent before them: each one's record is in a log.
TEST(DumpFilesE2E, DatagramsGatheringAtADumpOrTheTerminationAllReachTheLogs) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.interval = 600;
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  // fewer datagrams than a batch each time, one key apiece
  constexpr uint32_t kEach = 20;
  for (uint32_t i = 0; i < kEach; ++i) c.send(e2e::make_v5({flow(0x0A000100 + i, 0x0A000002, 10 + i, 1)}));
  c.signal(SIGALRM);
  ASSERT_TRUE(c.wait_for_output(" dump: datagrams=", 60)) << c.out();
  for (uint32_t i = kEach; i < 2 * kEach; ++i)
    c.send(e2e::make_v5({flow(0x0A000100 + i, 0x0A000002, 10 + i, 1)}));
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();
  EXPECT_EQ(c.err(), "");

  std::vector<bool> seen(2 * kEach, false);
  for (const std::string& log : c.final_logs()) {
    for (const std::string& line : e2e::dump_lines(log)) {
      if (line.compare(0, 2, "TI") != 0) continue;
      const size_t at = line.find("|SI0A0001");
      ASSERT_NE(at, std::string::npos) << line;
      const uint32_t i = static_cast<uint32_t>(strtoul(line.substr(at + 9, 2).c_str(), nullptr, 16));
      ASSERT_LT(i, 2 * kEach) << line;
      char bytes[32];
      snprintf(bytes, sizeof bytes, "|BY%u|PK1|FL1|", 10 + i);
      EXPECT_NE(line.find(bytes), std::string::npos) << line;
      EXPECT_FALSE(seen[i]) << line;
      seen[i] = true;
    }
  }
  for (uint32_t i = 0; i < 2 * kEach; ++i) EXPECT_TRUE(seen[i]) << i;
  // The dump lines count every datagram once.
  uint64_t datagrams = 0;
  const std::regex counted(" dump: datagrams=([0-9]+) ");
  for (std::sregex_iterator m(c.out().begin(), c.out().end(), counted), end; m != end; ++m)
    datagrams += std::stoull((*m)[1].str());
  EXPECT_EQ(datagrams, 2 * kEach) << c.out();
}

}  // namespace
