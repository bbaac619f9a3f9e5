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

#include "tests/e2e/harness.h"
#include "tests/support/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- capture file -------------------------------------------------------

constexpr uint8_t kIcmp = 1, kTcp = 6, kUdp = 17;

// One direction of a conversation: every packet of it carries the same
// addresses, ports, protocol and ToS.
struct Flow {
  uint32_t src = 0, dst = 0;
  uint8_t proto = 0;
  uint16_t sport = 0, dport = 0;  // TCP and UDP
  uint8_t icmp_type = 0, icmp_code = 0;
  uint8_t tos = 0;
  std::vector<uint16_t> payloads;  // one packet per entry, payload bytes
};

size_t l4_header_len(uint8_t proto) { return proto == kTcp ? 20 : 8; }
uint32_t ip_len(const Flow& f, uint16_t payload) { return 20 + l4_header_len(f.proto) + payload; }

std::vector<Flow> capture_flows() {
  std::vector<Flow> flows;
  // a TCP conversation: softflowd tracks it as one flow, exports two records
  flows.push_back({0x0A010203, 0xC0A80709, kTcp, 40000, 80, 0, 0, 0, {100, 200, 300}});
  flows.push_back({0xC0A80709, 0x0A010203, kTcp, 80, 40000, 0, 0, 0, {1000, 1000}});
  // UDP with a ToS, and a zero-length payload
  flows.push_back({0xAC100005, 0x08080404, kUdp, 5353, 53, 0, 0, 0x10, {10, 20, 0, 40}});
  // ICMP echo request, one packet
  flows.push_back({0x0A090909, 0x0A080808, kIcmp, 0, 0, 8, 0, 0, {56}});
  // enough flows for several export datagrams of either version
  for (uint32_t k = 0; k < 60; ++k) {
    Flow f{0x0A320000 + (k / 250) * 256 + k % 250 + 1, 0x0A3C0001, kUdp,
           static_cast<uint16_t>(10000 + k), 161, 0, 0, 0, {}};
    for (uint32_t p = 0; p <= k % 3; ++p) f.payloads.push_back(static_cast<uint16_t>((k % 7) * 10 + p));
    flows.push_back(f);
  }
  return flows;
}

void put_le16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put_le32(Bytes& b, uint32_t v) {
  put_le16(b, v & 0xFFFF);
  put_le16(b, v >> 16);
}

// Internet checksum over b[from, to), starting from an earlier partial sum.
uint16_t checksum(const Bytes& b, size_t from, size_t to, uint32_t sum = 0) {
  for (size_t i = from; i < to; i += 2)
    sum += static_cast<uint32_t>(b[i]) << 8 | (i + 1 < to ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void set16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void ethernet(Bytes& b, uint16_t ethertype) {
  for (int i = 0; i < 6; ++i) b.push_back(0x02);
  for (int i = 0; i < 6; ++i) b.push_back(0x04);
  put16(b, ethertype);
}

// Ethernet + IPv4 + TCP/UDP/ICMP frame of one packet of f, checksums filled.
Bytes ipv4_frame(const Flow& f, uint16_t payload, uint16_t ip_id) {
  Bytes b;
  ethernet(b, 0x0800);
  const size_t ip = b.size();
  put16(b, 0x4500 | f.tos);
  put16(b, ip_len(f, payload));
  put16(b, ip_id);
  put16(b, 0x4000);  // don't fragment
  put16(b, 64 << 8 | f.proto);
  put16(b, 0);
  put32(b, f.src);
  put32(b, f.dst);
  set16(b, ip + 10, checksum(b, ip, ip + 20));
  const size_t l4 = b.size();
  if (f.proto == kTcp) {
    put16(b, f.sport);
    put16(b, f.dport);
    put32(b, 1000u + ip_id);  // sequence
    put32(b, 1);              // acknowledgment
    put16(b, 5 << 12 | 0x18);  // header length 20, PSH|ACK
    put16(b, 65535);
    put16(b, 0);
    put16(b, 0);
  } else if (f.proto == kUdp) {
    put16(b, f.sport);
    put16(b, f.dport);
    put16(b, 8 + payload);
    put16(b, 0);
  } else {
    b.push_back(f.icmp_type);
    b.push_back(f.icmp_code);
    put16(b, 0);
    put16(b, 0x1234);  // identifier
    put16(b, ip_id);   // sequence
  }
  for (uint16_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(i));
  if (f.proto == kIcmp) {
    set16(b, l4 + 2, checksum(b, l4, b.size()));
  } else {
    const uint32_t len = static_cast<uint32_t>(b.size() - l4);
    const uint32_t pseudo = (f.src >> 16) + (f.src & 0xFFFF) + (f.dst >> 16) + (f.dst & 0xFFFF) + f.proto + len;
    uint16_t sum = checksum(b, l4, b.size(), pseudo);
    if (f.proto == kUdp && sum == 0) sum = 0xFFFF;
    set16(b, l4 + (f.proto == kTcp ? 16 : 6), sum);
  }
  return b;
}

// One IPv6 UDP packet 2001:db8::1 -> 2001:db8::2; the collectors never see it
// as an IPv4 flow.
Bytes ipv6_frame() {
  Bytes b;
  ethernet(b, 0x86DD);
  const uint16_t payload = 12;
  put32(b, 0x60000000);
  put16(b, 8 + payload);
  put16(b, kUdp << 8 | 64);
  for (int side = 1; side <= 2; ++side) {
    put32(b, 0x20010DB8);
    put32(b, 0);
    put32(b, 0);
    put32(b, static_cast<uint32_t>(side));
  }
  put16(b, 4000);
  put16(b, 4001);
  put16(b, 8 + payload);
  put16(b, 0);
  for (uint16_t i = 0; i < payload; ++i) b.push_back(0);
  // checksum: pseudo header (addresses, length, next header) + UDP
  uint32_t pseudo = 2 * (0x2001 + 0x0DB8) + 1 + 2 + (8 + payload) + kUdp;
  const size_t udp = b.size() - 8 - payload;
  set16(b, udp + 6, checksum(b, udp, b.size(), pseudo));
  return b;
}

// Classic pcap file, Ethernet link type, microsecond times. Packets of all
// flows are interleaved round by round, 1 ms apart, like real traffic.
void write_pcap(const std::string& path, const std::vector<Flow>& flows) {
  Bytes b;
  put_le32(b, 0xA1B2C3D4);
  put_le16(b, 2);
  put_le16(b, 4);
  put_le32(b, 0);      // time zone
  put_le32(b, 0);      // accuracy
  put_le32(b, 65535);  // snapshot length
  put_le32(b, 1);      // Ethernet
  uint32_t n = 0;
  auto record = [&](const Bytes& frame) {
    const uint32_t usec = n * 1000;
    put_le32(b, 1700000000u + usec / 1000000);
    put_le32(b, usec % 1000000);
    put_le32(b, static_cast<uint32_t>(frame.size()));
    put_le32(b, static_cast<uint32_t>(frame.size()));
    b.insert(b.end(), frame.begin(), frame.end());
    ++n;
  };
  for (size_t round = 0;; ++round) {
    bool any = false;
    for (const Flow& f : flows) {
      if (round >= f.payloads.size()) continue;
      record(ipv4_frame(f, f.payloads[round], static_cast<uint16_t>(n + 1)));
      any = true;
    }
    if (!any) break;
  }
  record(ipv6_frame());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                              static_cast<std::streamsize>(b.size()));
}

// ---- softflowd ----------------------------------------------------------

std::string find_softflowd() {
  std::vector<std::string> dirs;
  if (const char* path = getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');)
      if (!d.empty()) dirs.push_back(d);
  }
  // sbin is often missing from a user's PATH
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/local/sbin", "/sbin"});
  for (const std::string& d : dirs) {
    std::string p = d + "/softflowd";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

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
  const std::string softflowd = find_softflowd();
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
  std::vector<std::string> args = {"-r", pcap, "-n", "127.0.0.1:" + std::to_string(c.port()), "-v",
                                   std::to_string(k.version)};
  if (k.split) args.insert(args.end(), {"-m", "1"});
  const e2e::RunResult sf = e2e::run_program(softflowd, args, {}, 60);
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
