// Interoperability with a real exporter: softflowd reads a capture file
// written here, exports its flows as NetFlow v5 or v9 to the real collector
// on loopback, and the dump file must hold exactly the capture's flows with
// their byte and packet sums.
//
// What softflowd sends, as observed from version 1.1.0:
// - one record per direction of a conversation; bytes are the sum of the IP
//   total lengths (not the frame lengths), packets the packet count;
// - v5: up to 29 records a datagram, ICMP type and code in the destination
//   port (type * 256 + code), IPv6 traffic is not exported;
// - v9: template 1024 (IPv4 with ports, interfaces as 4-byte fields, extra
//   1-byte fields 61, 136, 60), 1025 (IPv4 ICMP: field 32 in place of the
//   ports), 2048/2049 (IPv6), an options template (flowset 1) whose data
//   flowset has ID 256; flowsets are not padded to 4 bytes, so later
//   flowsets start at odd offsets; the header count counts data records
//   only; sequence numbers count datagrams; templates are re-sent every
//   16 datagrams.
// The v9 collector decodes only templates that carry ports, interfaces and
// IPv4 addresses, so softflowd's ICMP and IPv6 records are skipped there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/capture.h"
#include "tests/e2e/harness.h"
#include "tests/support/bytes.h"

namespace {

using namespace capture;

// ---- softflowd ----------------------------------------------------------

// softflowd's closing statistics for a capture file.
struct ExportStats {
  long records = -1, datagrams = -1, failures = -1;
};

ExportStats export_stats(const std::string& out) {
  ExportStats s;
  std::smatch m;
  static const std::regex re(R"(Flows exported: \d+ \((\d+) records\) in (\d+) packets \((\d+) failures\))");
  if (std::regex_search(out, m, re)) {
    s.records = std::stol(m[1]);
    s.datagrams = std::stol(m[2]);
    s.failures = std::stol(m[3]);
  }
  return s;
}

// ---- dump lines ---------------------------------------------------------

std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> f;
  std::stringstream ss(line);
  for (std::string part; std::getline(ss, part, '|');)
    if (part.size() >= 2) f[part.substr(0, 2)] = part.substr(2);
  return f;
}

std::string hex(uint32_t v, int width = 0) {
  char buf[16];
  snprintf(buf, sizeof buf, "%0*X", width, v);
  return buf;
}

struct Sums {
  double bytes = 0, packets = 0, flows = 0;
  int lines = 0;
};

// Key as the dump line writes it; a field the classic collector leaves out
// for being zero counts as 0.
std::string key_of(const std::map<std::string, std::string>& f) {
  auto get = [&](const char* tag) {
    auto it = f.find(tag);
    return it == f.end() ? std::string("0") : it->second;
  };
  return "SI" + get("SI") + "|DI" + get("DI") + "|SP" + get("SP") + "|DP" + get("DP") + "|PR" +
         get("PR") + "|TS" + get("TS");
}

std::string key_of(const Flow& f) {
  const uint32_t dport = f.proto == kIcmp ? f.icmp_type * 256u + f.icmp_code : f.dport;
  return "SI" + hex(f.src, 8) + "|DI" + hex(f.dst, 8) + "|SP" + hex(f.sport) + "|DP" + hex(dport) +
         "|PR" + hex(f.proto) + "|TS" + hex(f.tos);
}

// ---- the cases ----------------------------------------------------------

struct Case {
  const char* name;
  const char* program;
  int version;
  // softflowd -m 1: a flow table of one flow, so flows are exported in
  // pieces (and v9 templates are re-sent) and the collector must add the
  // pieces up again
  bool split;
};

// names the case in test listings instead of dumping its bytes
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SoftflowdInterop : public testing::TestWithParam<Case> {};

TEST_P(SoftflowdInterop, DumpHoldsTheCapturedFlows) {
  const Case& k = GetParam();
  const bool v9 = k.version == 9;
  const std::string softflowd = e2e::find_program("softflowd");
  ASSERT_FALSE(softflowd.empty())
      << "softflowd not found in PATH, /usr/sbin or /usr/local/sbin: install it "
         "(apt-get install softflowd); CI installs it, and this test needs it";

  e2e::TempDir dir;
  const std::vector<Flow> flows = capture_flows();
  const std::string pcap = dir.file("traffic.pcap");
  write_pcap(pcap, flows);

  std::map<std::string, Sums> expected;
  for (const Flow& f : flows) {
    if (v9 && f.proto == kIcmp) continue;  // template 1025 has no ports: not decoded
    Sums& s = expected[key_of(f)];
    for (uint16_t p : f.payloads) s.bytes += ip_len(f, p);
    s.packets += static_cast<double>(f.payloads.size());
    s.flows += 1;
    s.lines = 1;
  }
  // records softflowd sends that the collector skips: v9's ICMP and IPv6 ones
  const long skipped = v9 ? 2 : 0;

  e2e::CollectorOptions opts;
  opts.program = k.program;
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();

  // With -r softflowd runs in the foreground and flushes every flow at the
  // end of the file. No -c: after -r it would bring the control socket back,
  // and 1.1.0 then blocks in accept() instead of reading the file.
  const e2e::RunResult sf = e2e::export_capture(softflowd, pcap, "127.0.0.1:" + std::to_string(c.port()), k.version,
                                                k.split ? std::vector<std::string>{"-m", "1"}
                                                        : std::vector<std::string>{});
  ASSERT_EQ(sf.status, 0) << sf.out << sf.err;
  const ExportStats st = export_stats(sf.out);
  ASSERT_GT(st.datagrams, 0) << "softflowd's statistics not understood:\n" << sf.out << sf.err;
  ASSERT_EQ(st.failures, 0) << sf.out;
  if (!k.split) {
    // one record per flow direction (IPv6 only in v9)
    EXPECT_EQ(st.records, static_cast<long>(flows.size()) + (v9 ? 1 : 0)) << sf.out;
    // several datagrams, so their boundaries are crossed
    EXPECT_GE(st.datagrams, 3) << sf.out;
  }

  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();
  EXPECT_EQ(c.err(), "");

  const auto logs = c.final_logs();
  ASSERT_EQ(logs.size(), 1u);
  const auto lines = e2e::dump_lines(logs[0]);
  ASSERT_FALSE(lines.empty());

  // header: the exporter's address; for v9 also the packets counted (all but
  // a new exporter's first) and none lost
  const std::string header =
      v9 ? "CR[0-9a-f]+\\|NL7F000001\\|PR" + std::to_string(st.datagrams - 1) + "\\|PL0\\|\n"
         : "CR[0-9a-f]+\\|NL7F000001\\|\n";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(header))) << lines[0];

  size_t first_ti = 1;
  if (v9) {
    // one statistics line: every datagram received, in sequence, no loss
    ASSERT_GE(lines.size(), 2u);
    std::smatch m;
    static const std::regex eg("EG0\\|VE9\\|RC(\\d+)\\|DL0\\|CL0\\|OO0\\|OM0\\|SQ(\\d+)\\|EQ(\\d+)\\|ST1\\|CT\\d+\\|DI1");
    ASSERT_TRUE(std::regex_match(lines[1], m, eg)) << lines[1];
    EXPECT_EQ(std::stol(m[1]), st.datagrams);
    EXPECT_EQ(std::stol(m[3]) - std::stol(m[2]) + 1, st.datagrams) << lines[1];
    first_ti = 2;
  }

  std::map<std::string, Sums> got;
  double flows_total = 0;
  static const std::regex addr("[0-9A-F]{8}");
  for (size_t i = first_ti; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_TRUE(std::regex_search(l, std::regex("^TI[0-9A-F]{8}\\|BY\\d+\\|PK\\d+\\|FL\\d+\\|SI"))) << l;
    auto f = fields(l);
    EXPECT_TRUE(std::regex_match(f["SI"], addr)) << l;
    EXPECT_TRUE(std::regex_match(f["DI"], addr)) << l;
    if (v9) {
      // softflowd sends no next hop or AS numbers, and interfaces 0
      EXPECT_NE(l.find("|NH       0|MI0|MO0|TS"), std::string::npos) << l;
      EXPECT_NE(l.find("|AS0|AD0|DU"), std::string::npos) << l;
    }
    Sums& s = got[key_of(f)];
    s.bytes += std::stod(f["BY"]);
    s.packets += std::stod(f["PK"]);
    s.flows += std::stod(f["FL"]);
    s.lines += 1;
    flows_total += std::stod(f["FL"]);
  }

  // exactly the captured flows, each in one transaction with its sums
  for (const auto& [key, want] : expected) {
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << "no transaction for " << key;
      continue;
    }
    EXPECT_EQ(it->second.lines, 1) << key;
    EXPECT_EQ(it->second.bytes, want.bytes) << key;
    EXPECT_EQ(it->second.packets, want.packets) << key;
    if (!k.split) {
      EXPECT_EQ(it->second.flows, 1) << key;
    }
  }
  for (const auto& [key, have] : got)
    EXPECT_TRUE(expected.count(key)) << "unexpected transaction " << key << " BY" << have.bytes;
  // every record softflowd sent is counted once, pieces of a flow included
  EXPECT_EQ(flows_total, static_cast<double>(st.records - skipped));
}

INSTANTIATE_TEST_SUITE_P(
    Softflowd, SoftflowdInterop,
    testing::Values(Case{"ClassicV5", "qx_nf", 5, false}, Case{"V9", "quorix_nf", 9, false},
                    Case{"ClassicV5FlowsInPieces", "qx_nf", 5, true},
                    Case{"V9FlowsInPieces", "quorix_nf", 9, true}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
