// The v9 collector as an operator meets it: the real quorix_nf on loopback,
// NetFlow v9 datagrams from several exporters, dump files read back: the
// header's exporter fields, the exporter statistics lines and the v9
// transaction lines.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One flow in the layout of template 256 below.
struct Flow {
  uint32_t src = 0, dst = 0, nexthop = 0;
  uint16_t in_if = 0, out_if = 0;
  uint32_t packets = 0;
  uint64_t bytes = 0;  // sent as an 8-byte counter
  uint16_t sport = 0, dport = 0;
  uint8_t proto = 0, tos = 0;
  uint16_t src_as = 0, dst_as = 0;
};

// Template 256: (type, length) in record order, 38 bytes a record.
const std::pair<uint16_t, uint16_t> kLayout[] = {
    {8, 4},  {12, 4}, {15, 4}, {10, 2}, {14, 2}, {2, 4}, {1, 8},
    {7, 2},  {11, 2}, {4, 1},  {5, 1},  {16, 2}, {17, 2}};

struct V9Datagram {
  uint32_t seq = 0;
  uint32_t source_id = 0;
  uint16_t count = 0;          // header count, as the exporter fills it
  bool with_template = false;  // template flowset first
  uint16_t data_id = 256;
  std::vector<Flow> flows;     // one data flowset, when not empty
};

Bytes make_v9(const V9Datagram& g) {
  Bytes b;
  put(b, 9, 2);
  put(b, g.count, 2);
  put(b, 123456, 4);      // uptime
  put(b, 1270000000, 4);  // export time
  put(b, g.seq, 4);
  put(b, g.source_id, 4);
  if (g.with_template) {
    const size_t n = sizeof kLayout / sizeof kLayout[0];
    put(b, 0, 2);
    put(b, 8 + 4 * n, 2);
    put(b, 256, 2);
    put(b, n, 2);
    for (auto [type, len] : kLayout) {
      put(b, type, 2);
      put(b, len, 2);
    }
  }
  if (!g.flows.empty()) {
    put(b, g.data_id, 2);
    put(b, 4 + 38 * g.flows.size() + 2, 2);  // two bytes of padding
    for (const Flow& f : g.flows) {
      put(b, f.src, 4);
      put(b, f.dst, 4);
      put(b, f.nexthop, 4);
      put(b, f.in_if, 2);
      put(b, f.out_if, 2);
      put(b, f.packets, 4);
      put(b, f.bytes, 8);
      put(b, f.sport, 2);
      put(b, f.dport, 2);
      put(b, f.proto, 1);
      put(b, f.tos, 1);
      put(b, f.src_as, 2);
      put(b, f.dst_as, 2);
    }
    put(b, 0, 2);
  }
  return b;
}

Flow web_flow(uint32_t src, uint64_t bytes) {
  Flow f;
  f.src = src;
  f.dst = 0xC0A80102;
  f.nexthop = 0x0A000101;
  f.in_if = 3;
  f.out_if = 5;
  f.packets = 4;
  f.bytes = bytes;
  f.sport = 80;
  f.dport = 443;
  f.proto = 6;
  f.src_as = 65000;
  f.dst_as = 100;
  return f;
}

// Decoded lines of every final log, by file, read once each.
class Logs {
 public:
  explicit Logs(e2e::Collector& c) : c_(c) {}
  const std::vector<std::string>& lines(const std::string& path) {
    auto it = cache_.find(path);
    if (it == cache_.end()) it = cache_.emplace(path, e2e::dump_lines(path)).first;
    return it->second;
  }
  // Waits until a final log after the first `skip` ones holds a line
  // matching re; returns that log's index, or -1 after timeout_s.
  int wait_for(const std::regex& re, size_t skip, int timeout_s = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
      std::vector<std::string> logs = c_.final_logs();
      for (size_t i = skip; i < logs.size(); ++i)
        for (const std::string& l : lines(logs[i]))
          if (std::regex_search(l, re)) return static_cast<int>(i);
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  e2e::Collector& c_;
  std::map<std::string, std::vector<std::string>> cache_;
};

TEST(V9E2E, HeaderExporterLinesAndTransactionLines) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.program = "quorix_nf";
  opts.interval = 600;
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();

  // Exporter A (127.0.0.1, source ID 7): template and data in one datagram
  // (the header count counts flowsets), then data; 1002 goes missing; 1003
  // names a template never sent.
  c.send(make_v9({1000, 7, 2, true, 256, {web_flow(0x0A000001, 5000000000ull)}}));
  c.send(make_v9({1001, 7, 1, false, 256, {web_flow(0x0A000001, 1000)}}));
  c.send(make_v9({1003, 7, 1, false, 999, {web_flow(0x0A000009, 1)}}));  // unknown template
  // Exporter B: same source ID from another address; its data comes before
  // its template, is lost, and the re-sent data is decoded.
  c.send(make_v9({50, 7, 1, false, 256, {web_flow(0x0A000002, 1)}}), "127.0.0.2");
  Flow quiet = web_flow(0x0A000002, 64);
  quiet.nexthop = 0;
  quiet.src_as = 0;
  c.send(make_v9({51, 7, 2, true, 256, {quiet}}), "127.0.0.2");
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();
  EXPECT_EQ(c.err(), "");

  auto logs = c.final_logs();
  ASSERT_EQ(logs.size(), 1u);
  auto lines = e2e::dump_lines(logs[0]);
  ASSERT_EQ(lines.size(), 5u);
  // The last accepted datagram came from 127.0.0.2. Packets counted: the
  // first of each exporter is not; A's 1001 and 1003, B's 51 are (3); A lost
  // one (1002).
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("CR[0-9a-f]+\\|NL7F000002\\|PR3\\|PL1\\|\n")))
      << lines[0];
  EXPECT_EQ(lines[1], "EG7|VE9|RC2|DL0|CL0|OO0|OM0|SQ50|EQ51|ST1|CT2|DI1");
  EXPECT_EQ(lines[2], "EG7|VE9|RC3|DL0|CL1|OO0|OM0|SQ1000|EQ1003|ST1|CT1|DI1");
  // v9 transaction lines: SP to AD always written, next hop blank-padded.
  // Both may start in the same second, so they are matched in either order.
  auto one_matches = [&](const std::regex& re) {
    return std::regex_match(lines[3], re) != std::regex_match(lines[4], re);
  };
  EXPECT_TRUE(one_matches(std::regex("TI[0-9A-F]{8}\\|BY64\\|PK4\\|FL1\\|SI0A000002\\|DIC0A80102\\|SP50\\|"
                           "DP1BB\\|PR6\\|NH       0\\|MI3\\|MO5\\|TS0\\|AS0\\|AD64\\|DU0")))
      << lines[3] << "\n" << lines[4];
  EXPECT_TRUE(one_matches(std::regex("TI[0-9A-F]{8}\\|BY5000001000\\|PK8\\|FL2\\|SI0A000001\\|DIC0A80102\\|"
                           "SP50\\|DP1BB\\|PR6\\|NH A000101\\|MI3\\|MO5\\|TS0\\|ASFDE8\\|AD64\\|"
                           "DU[0-9A-F]+")))
      << lines[3] << "\n" << lines[4];
}

TEST(V9E2E, RulesSeeTheAddressesAsDecoded) {
  e2e::TempDir dir;
  e2e::ConfigSpec cfg;
  // Source addresses of 10/8 are cut to 10.0.0.0; the port rule matches the
  // source address as decoded (10.1.2.3), not as cut; input interfaces are
  // cleared.
  cfg.rule_sets[0].network = "10.0.0.0 1 10.255.255.255 0 255 0 65535 S 3 8\n";
  cfg.rule_sets[0].ports = "10.1.2.3 10.1.2.3 0 255 0 65535 S 2 7\n";
  cfg.rule_sets[0].keyopts = "snmpinItf 1\n";
  e2e::CollectorOptions opts;
  opts.program = "quorix_nf";
  opts.conf = e2e::write_config(dir, cfg);
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  c.send(make_v9({1, 1, 2, true, 256, {web_flow(0x0A010203, 10), web_flow(0x0A010204, 20)}}));
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();

  auto logs = c.final_logs();
  ASSERT_EQ(logs.size(), 1u);
  auto lines = e2e::dump_lines(logs[0]);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "EG1|VE9|RC1|DL0|CL0|OO0|OM0|SQ1|EQ1|ST1|CT2|DI1");
  // both share the cut source address; only 10.1.2.3's port became 7
  EXPECT_NE(lines[2].find("|BY10|PK4|FL1|SI0A000000|DIC0A80102|SP7|DP1BB|PR6|NH A000101|MI0|MO5|"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("|BY20|PK4|FL1|SI0A000000|DIC0A80102|SP50|DP1BB|PR6|NH A000101|MI0|MO5|"),
            std::string::npos)
      << lines[3];
}

TEST(V9E2E, SequenceAcrossDumpsAndASilentInterval) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.program = "quorix_nf";
  opts.interval = 2;
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  Logs logs(c);

  c.send(make_v9({1000, 4, 1, true, 256, {web_flow(0x0A000001, 1)}}));
  int first = logs.wait_for(std::regex("^EG4\\|"), 0);
  ASSERT_GE(first, 0);
  std::vector<std::string> files = c.final_logs();
  EXPECT_EQ(logs.lines(files[first])[1], "EG4|VE9|RC1|DL0|CL0|OO0|OM0|SQ1000|EQ1000|ST1|CT1|DI1");
  // a new exporter's first packet is not counted in the header
  EXPECT_TRUE(std::regex_match(logs.lines(files[first])[0],
                               std::regex("CR[0-9a-f]+\\|NL7F000001\\|PR0\\|PL0\\|\n")));

  // the next interval passes without traffic: no exporter line, no NL
  ASSERT_TRUE(c.wait_for_final_logs(first + 2));
  files = c.final_logs();
  ASSERT_EQ(logs.lines(files[first + 1]).size(), 1u);
  EXPECT_TRUE(std::regex_match(logs.lines(files[first + 1])[0], std::regex("CR[0-9a-f]+\\|\n")));

  // the gap is measured from the last packet of the last active interval
  c.send(make_v9({1010, 4, 1, false, 256, {web_flow(0x0A000001, 1)}}));
  int later = logs.wait_for(std::regex("^EG4\\|"), first + 1);
  ASSERT_GT(later, first + 1);
  files = c.final_logs();
  const auto& l = logs.lines(files[later]);
  EXPECT_EQ(l[1], "EG4|VE9|RC1|DL9|CL0|OO0|OM0|SQ1010|EQ1010|ST0|CT1|DI1");
  EXPECT_TRUE(std::regex_match(l[0], std::regex("CR[0-9a-f]+\\|NL7F000001\\|PR1\\|PL0\\|\n")));
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();
  EXPECT_EQ(c.err(), "");
}

TEST(V9E2E, HostileDatagramsDoNotStopTheCollector) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.program = "quorix_nf";
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();

  Bytes good = make_v9({1, 3, 2, true, 256, {web_flow(0x0A000001, 77)}});
  std::vector<Bytes> bad;
  bad.push_back(Bytes(good.begin(), good.begin() + 19));  // short
  for (size_t cut = 20; cut < good.size(); cut += 7) bad.push_back(Bytes(good.begin(), good.begin() + cut));
  Bytes zeroLen = make_v9({2, 3, 1, false, 256, {}});
  put(zeroLen, 256, 2);
  put(zeroLen, 0, 2);  // flowset length 0
  bad.push_back(zeroLen);
  Bytes huge = make_v9({3, 3, 1, false, 256, {}});
  put(huge, 0, 2);
  put(huge, 12, 2);
  put(huge, 300, 2);
  put(huge, 65535, 2);  // 65535 fields announced
  put(huge, 8, 2);
  put(huge, 4, 2);
  bad.push_back(huge);
  Bytes big = good;
  big.resize(2000, 0xFF);  // longer than the receive buffer
  bad.push_back(big);
  unsigned seed = 12345;
  for (int i = 0; i < 200; ++i) {
    Bytes r = make_v9({static_cast<uint32_t>(10 + i), 3, 0, false, 256, {}});
    size_t n = 4 + (seed = seed * 1103515245 + 12345) % 1400;
    for (size_t k = 0; k < n; ++k) r.push_back(static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16));
    bad.push_back(r);
  }
  Bytes v5 = good;
  v5[1] = 5;
  bad.push_back(v5);
  for (const Bytes& d : bad) c.send(d);
  c.send(make_v9({500, 3, 2, true, 256, {web_flow(0x0A0000EE, 4242)}}));
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();
  EXPECT_EQ(c.err(), "");
  // standard output reaches the pipe at the latest when the collector ends
  EXPECT_NE(c.out().find("The Cisco netflow version 5 is not supported.\n"), std::string::npos);

  auto logs = c.final_logs();
  ASSERT_EQ(logs.size(), 1u);
  bool found = false;
  for (const std::string& l : e2e::dump_lines(logs[0]))
    if (l.find("|BY4242|PK4|FL1|SI0A0000EE|") != std::string::npos) found = true;
  EXPECT_TRUE(found);
}

}  // namespace
