// IPFIX from real exporters into the real v9 collector on loopback.
//
// 1. softflowd exports one capture file as v9 and as IPFIX (-v 10) to two
//    collectors: the transactions must be the same.
// 2. pmacctd's NetFlow probe (nfprobe_version 10) exports the same capture;
//    its own print plugin reports what it saw. The collector's transactions
//    must hold those bytes and packets.
//
// What the exporters send, as observed (softflowd 1.1.0, pmacct 1.7.7):
// - softflowd IPFIX: templates 1024 (IPv4 with ports), 1025 (ICMP), 2048 and
//   2049 (IPv6) with 4-byte counters and interfaces, an options template 256
//   and its data; its sequence number counts the data records up to and
//   including the message's own (the standard counts those before it), so
//   its messages show as gaps and late arrivals: loss fields are not
//   checked for it.
// - pmacctd IPFIX: templates 1024/1025 (IPv4) and 2048/2049 (IPv6) with
//   8-byte counters, 4-byte interfaces; sequence numbers as the standard
//   says. Reading a capture file it exports the flows when it is stopped
//   (SIGINT once it has read the file), and writes its print plugin's
//   table on exit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "decode/flow_template.h"
#include "decode/ipfix.h"
#include "tests/e2e/harness.h"
#include "tests/support/bytes.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- capture file -------------------------------------------------------

constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1;

struct Flow {
  uint32_t src, dst;
  uint8_t proto;
  uint16_t sport, dport;
  uint8_t tos;
  std::vector<uint16_t> payloads;  // one packet per entry
};

std::vector<Flow> capture_flows() {
  std::vector<Flow> flows;
  flows.push_back({0x0A010203, 0xC0A80709, kTcp, 40000, 80, 0, {100, 200, 300}});
  flows.push_back({0xC0A80709, 0x0A010203, kTcp, 80, 40000, 0, {1000, 1000}});
  flows.push_back({0xAC100005, 0x08080404, kUdp, 5353, 53, 0x10, {10, 20, 0, 40}});
  flows.push_back({0x0A090909, 0x0A080808, kIcmp, 0, 0, 0, {56}});  // no ports: skipped
  for (uint32_t k = 0; k < 60; ++k) {
    Flow f{0x0A320001 + k, 0x0A3C0001, kUdp, static_cast<uint16_t>(10000 + k), 161, 0, {}};
    for (uint32_t p = 0; p <= k % 3; ++p) f.payloads.push_back(static_cast<uint16_t>((k % 7) * 10 + p));
    flows.push_back(f);
  }
  return flows;
}

uint32_t ip_len(const Flow& f, uint16_t payload) {
  return 20 + (f.proto == kTcp ? 20 : 8) + payload;
}

void put_le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint16_t checksum(const Bytes& b, size_t from, size_t to, uint32_t sum = 0) {
  for (size_t i = from; i < to; i += 2)
    sum += static_cast<uint32_t>(b[i]) << 8 | (i + 1 < to ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Ethernet + IPv4 + TCP/UDP/ICMP frame with its checksums.
Bytes frame(const Flow& f, uint16_t payload, uint16_t id) {
  Bytes b(12, 0x02);
  put16(b, 0x0800);
  const size_t ip = b.size();
  put16(b, 0x4500 | f.tos);
  put16(b, ip_len(f, payload));
  put16(b, id);
  put16(b, 0x4000);
  put16(b, 64u << 8 | f.proto);
  put16(b, 0);
  put32(b, f.src);
  put32(b, f.dst);
  const uint16_t ipsum = checksum(b, ip, ip + 20);
  b[ip + 10] = static_cast<uint8_t>(ipsum >> 8);
  b[ip + 11] = static_cast<uint8_t>(ipsum);
  const size_t l4 = b.size();
  if (f.proto == kTcp) {
    put16(b, f.sport);
    put16(b, f.dport);
    put32(b, 1000u + id);
    put32(b, 1);
    put16(b, 5u << 12 | 0x18);
    put16(b, 65535);
    put32(b, 0);
  } else if (f.proto == kUdp) {
    put16(b, f.sport);
    put16(b, f.dport);
    put16(b, 8u + payload);
    put16(b, 0);
  } else {
    put32(b, 0x08000000);  // echo request, checksum below
    put32(b, id);
  }
  b.insert(b.end(), payload, 0x61);
  const size_t at = l4 + (f.proto == kTcp ? 16 : f.proto == kUdp ? 6 : 2);
  const uint32_t len = static_cast<uint32_t>(b.size() - l4);
  const uint32_t pseudo = f.proto == kIcmp ? 0
                                           : (f.src >> 16) + (f.src & 0xFFFF) + (f.dst >> 16) +
                                                 (f.dst & 0xFFFF) + f.proto + len;
  uint16_t sum = checksum(b, l4, b.size(), pseudo);
  if (f.proto == kUdp && sum == 0) sum = 0xFFFF;
  b[at] = static_cast<uint8_t>(sum >> 8);
  b[at + 1] = static_cast<uint8_t>(sum);
  return b;
}

// Classic pcap, packets of all flows interleaved 1 ms apart.
void write_pcap(const std::string& path, const std::vector<Flow>& flows) {
  Bytes b;
  for (uint32_t v : {0xA1B2C3D4u, 0x00040002u, 0u, 0u, 65535u, 1u}) put_le32(b, v);
  uint32_t n = 0;
  for (size_t round = 0;; ++round) {
    bool any = false;
    for (const Flow& f : flows) {
      if (round >= f.payloads.size()) continue;
      const Bytes fr = frame(f, f.payloads[round], static_cast<uint16_t>(n + 1));
      put_le32(b, 1700000000u + n / 1000);
      put_le32(b, (n % 1000) * 1000);
      put_le32(b, static_cast<uint32_t>(fr.size()));
      put_le32(b, static_cast<uint32_t>(fr.size()));
      b.insert(b.end(), fr.begin(), fr.end());
      ++n;
      any = true;
    }
    if (!any) break;
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                              static_cast<std::streamsize>(b.size()));
}

// ---- programs -------------------------------------------------------------

// ---- dump lines -----------------------------------------------------------

std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> f;
  std::stringstream ss(line);
  for (std::string part; std::getline(ss, part, '|');)
    if (part.size() >= 2) f[part.substr(0, 2)] = part.substr(2);
  return f;
}

struct Sums {
  double bytes = 0, packets = 0, flows = 0;
  bool operator==(const Sums&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Sums& s) {
  return os << "BY" << s.bytes << " PK" << s.packets << " FL" << s.flows;
}

// Transactions by their whole key (every field but time, counts and
// duration), and the statistics lines.
struct Dump {
  std::string header;
  std::vector<std::string> stats;
  std::map<std::string, Sums> byKey;
};

Dump read_dump(const std::string& path) {
  Dump d;
  const auto lines = e2e::dump_lines(path);
  if (lines.empty()) return d;
  d.header = lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("EG", 0) == 0) {
      d.stats.push_back(l);
      continue;
    }
    auto f = fields(l);
    const size_t from = l.find("|SI");
    const size_t to = l.find("|DU");
    Sums& s = d.byKey[l.substr(from, to - from)];
    s.bytes += std::stod(f["BY"]);
    s.packets += std::stod(f["PK"]);
    s.flows += std::stod(f["FL"]);
  }
  return d;
}

Dump run_softflowd(const std::string& softflowd, const std::string& pcap, int version,
                   long* datagrams) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.program = "quorix_nf";
  e2e::Collector c(dir, opts);
  EXPECT_TRUE(c.start()) << c.out() << c.err();
  const e2e::RunResult sf = e2e::export_capture(softflowd, pcap, "127.0.0.1:" + std::to_string(c.port()), version);
  EXPECT_EQ(sf.status, 0) << sf.out << sf.err;
  std::smatch m;
  static const std::regex re(R"(Flows exported: \d+ \(\d+ records\) in (\d+) packets \(0 failures\))");
  EXPECT_TRUE(std::regex_search(sf.out, m, re)) << sf.out;
  *datagrams = m.empty() ? -1 : std::stol(m[1]);
  EXPECT_TRUE(c.wait_drained());
  EXPECT_EQ(c.stop(), 0) << c.out() << c.err();
  EXPECT_EQ(c.err(), "");
  EXPECT_EQ(c.out().find("not supported"), std::string::npos) << c.out();
  const auto logs = c.final_logs();
  EXPECT_EQ(logs.size(), 1u);
  return logs.empty() ? Dump{} : read_dump(logs[0]);
}

TEST(IpfixInterop, SoftflowdIpfixGivesTheTransactionsOfV9) {
  const std::string softflowd = e2e::find_program("softflowd");
  ASSERT_FALSE(softflowd.empty()) << "softflowd not found: apt-get install softflowd";
  e2e::TempDir dir;
  const std::string pcap = dir.file("traffic.pcap");
  const std::vector<Flow> flows = capture_flows();
  write_pcap(pcap, flows);

  long n9 = 0, n10 = 0;
  const Dump v9 = run_softflowd(softflowd, pcap, 9, &n9);
  const Dump v10 = run_softflowd(softflowd, pcap, 10, &n10);

  // every TCP and UDP flow of the capture, once, in both
  EXPECT_EQ(v9.byKey.size(), flows.size() - 1);
  EXPECT_EQ(v10.byKey, v9.byKey);
  double bytes = 0;
  for (const auto& [key, s] : v10.byKey) bytes += s.bytes;
  double want = 0;
  for (const Flow& f : flows)
    if (f.proto != kIcmp)
      for (uint16_t p : f.payloads) want += ip_len(f, p);
  EXPECT_EQ(bytes, want);

  // one statistics line each; IPFIX's names version 10 and counts messages
  ASSERT_EQ(v10.stats.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      v10.stats[0], std::regex("EG0\\|VE10\\|RC" + std::to_string(n10) + "\\|.*\\|ST1\\|CT\\d+\\|DI1")))
      << v10.stats[0];
  EXPECT_TRUE(std::regex_match(
      v10.header, std::regex("CR[0-9a-f]+\\|NL7F000001\\|PR" + std::to_string(n10 - 1) + "\\|PL-?\\d+\\|\n")))
      << v10.header;
  ASSERT_EQ(v9.stats.size(), 1u);
  EXPECT_TRUE(v9.stats[0].rfind("EG0|VE9|RC" + std::to_string(n9) + "|DL0|CL0|", 0) == 0) << v9.stats[0];
}

// ---- pmacctd ----------------------------------------------------------------

// A UDP socket on 127.0.0.1 that takes pmacctd's datagrams and passes each
// on to the collector, and follows the flow records in them (through the
// templates they carry) to know when everything has been exported.
class Relay {
 public:
  Relay() = default;
  ~Relay() {
    for (auto& [id, t] : templates_) templ_free(t);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int port() const { return socket_.port(); }
  // Packets of flows from this source are not followed.
  void skip(uint32_t source) { skip_ = source; }
  double packets() const { return packets_; }
  long records() const { return records_; }
  long datagrams() const { return datagrams_; }

  // Relays what arrives within timeout_ms; false when nothing did.
  bool pump(const e2e::Collector& c, int timeout_ms) {
    Bytes d;
    if (!socket_.receive(&d, timeout_ms)) return false;
    c.send(d);
    ++datagrams_;
    follow(d);
    return true;
  }

 private:
  struct Follow : IpfixVisitor {
    Relay& r;
    const ByteReader& rd;
    Follow(Relay& relay, const ByteReader& reader) : r(relay), rd(reader) {}
    void on_template(uint16_t id, const FieldSpec* f, int n) override {
      if (r.templates_.count(id)) templ_free(r.templates_[id]);
      r.templates_[id] = templ_build(id, f, n, true);
    }
    void on_template_too_long(uint16_t) override {}
    void on_options_template(uint16_t, const FieldSpec*, int, int) override {}
    void on_withdraw_all_options() override {}
    void on_withdraw(uint16_t) override {}
    void on_withdraw_all() override {}
    void on_data_set(uint16_t id, size_t start, size_t end) override {
      auto it = r.templates_.find(id);
      if (it == r.templates_.end() || it->second->variable || it->second->total_length <= 0) return;
      const FlowTemplate* t = it->second;
      for (size_t p = start; static_cast<size_t>(t->total_length) <= end - p; p += t->total_length) {
        FlowRecord rec;
        templ_decode_fixed(t, rd, p, &rec);
        if (rec.source != r.skip_) r.packets_ += rec.pktcount;
        ++r.records_;
      }
    }
  };
  void follow(const Bytes& d) {
    const ByteReader rd(d.data(), d.size());
    IpfixHeader h;
    size_t end = 0;
    if (!ipfix_header(rd, &h, &end)) return;
    Follow f(*this, rd);
    ipfix_walk(rd, end, f);
  }

  e2e::LoopbackReceiver socket_;
  std::map<uint16_t, FlowTemplate*> templates_;
  uint32_t skip_ = 0;
  double packets_ = 0;
  long records_ = 0;
  long datagrams_ = 0;
};

// pmacctd's print table (CSV): bytes and packets by key, as the dump writes
// the key's addresses, ports and protocol.
std::map<std::string, Sums> read_print_table(const std::string& path) {
  std::map<std::string, Sums> out;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::vector<std::string> c;
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, ',');) c.push_back(x);
    if (c.size() != 8) continue;
    in_addr s{}, d{};
    inet_pton(AF_INET, c[0].c_str(), &s);
    inet_pton(AF_INET, c[1].c_str(), &d);
    const int proto = c[4] == "tcp" ? 6 : c[4] == "udp" ? 17 : c[4] == "icmp" ? 1 : std::stoi(c[4]);
    char key[128];
    snprintf(key, sizeof key, "%08X|%08X|%X|%X|%X|%X", ntohl(s.s_addr), ntohl(d.s_addr),
             std::stoi(c[2]), std::stoi(c[3]), proto, std::stoi(c[5]));
    Sums& x = out[key];
    x.packets += std::stod(c[6]);
    x.bytes += std::stod(c[7]);
  }
  return out;
}

TEST(IpfixInterop, PmacctdIpfixTotalsMatchItsOwnReport) {
  const std::string pmacctd = e2e::find_program("pmacctd");
  if (pmacctd.empty()) GTEST_SKIP() << "pmacctd not found: apt-get install pmacct";
  e2e::TempDir dir;
  const std::string pcap = dir.file("traffic.pcap");
  std::vector<Flow> flows = capture_flows();
  // pmacctd hands packets to its plugins in buffers; the last, partly
  // filled one arrives late, and some of its packets more than once. A
  // filler flow at the end takes those places; it is left out of the
  // comparison.
  double capturePackets = 0;
  for (const Flow& f : flows) capturePackets += static_cast<double>(f.payloads.size());
  flows.push_back({0x0A636301, 0x0A636302, kUdp, 9, 9, 0, std::vector<uint16_t>(20, 1)});
  write_pcap(pcap, flows);
  const std::string filler = "0A636301|";

  e2e::CollectorOptions opts;
  opts.program = "quorix_nf";
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  Relay relay;

  const std::string table = dir.file("print.csv");
  const std::string conf = dir.write(
      "pmacctd.conf",
      "daemonize: false\n"
      "pcap_savefile: " + pcap + "\n"
      "pcap_savefile_wait: true\n"
      "plugin_buffer_size: 200\n"
      "plugins: nfprobe[np], print[pr]\n"
      "nfprobe_receiver[np]: 127.0.0.1:" + std::to_string(relay.port()) + "\n"
      "nfprobe_version[np]: 10\n"
      "nfprobe_timeouts[np]: general=1:udp=1:tcp=1:maxlife=1:expint=1\n"
      "print_output_file[pr]: " + table + "\n"
      "print_output[pr]: csv\n"
      "print_refresh_time[pr]: 3600\n"
      "aggregate[pr]: src_host,dst_host,src_port,dst_port,proto,tos\n");
  const std::string log = dir.file("pmacctd.log");
  relay.skip(0x0A636301);
  ASSERT_TRUE(e2e::run_pmacctd(pmacctd, conf, log, [&](int timeout_ms) { return relay.pump(c, timeout_ms); }));
  const std::string pmLog = e2e::read_file(log);
  ASSERT_EQ(relay.packets(), capturePackets) << pmLog;

  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();
  EXPECT_EQ(c.err(), "");
  const auto logs = c.final_logs();
  ASSERT_EQ(logs.size(), 1u);
  const Dump d = read_dump(logs[0]);

  // pmacctd's own table, against the transactions by the same key
  const std::map<std::string, Sums> report = read_print_table(table);
  ASSERT_FALSE(report.empty()) << pmLog;
  std::map<std::string, Sums> got;
  Sums total, reported;
  for (const auto& [key, s] : d.byKey) {
    if (key.find("|SI" + filler) != std::string::npos) continue;
    auto f = fields(key);
    const std::string k = f["SI"] + "|" + f["DI"] + "|" + f["SP"] + "|" + f["DP"] + "|" + f["PR"] + "|" + f["TS"];
    got[k].bytes += s.bytes;
    got[k].packets += s.packets;
    total.bytes += s.bytes;
    total.packets += s.packets;
    total.flows += s.flows;
  }
  for (auto& [key, s] : report) {
    // ICMP: pmacctd's print table has no ports, its export carries type
    // and code in the destination port
    if (key.rfind(filler, 0) == 0) continue;
    reported.bytes += s.bytes;
    reported.packets += s.packets;
    if (key.find("|1|0") == key.size() - 4) continue;
    EXPECT_EQ(got[key], s) << key;
  }
  EXPECT_EQ(total.bytes, reported.bytes);
  EXPECT_EQ(total.packets, reported.packets);
  // every relayed record is one flow (pmacctd's templates are all eligible)
  EXPECT_EQ(total.flows + d.byKey.size() - got.size(), static_cast<double>(relay.records()));

  // sequence numbers as the standard has them: no loss
  ASSERT_EQ(d.stats.size(), 1u);
  EXPECT_TRUE(std::regex_match(d.stats[0], std::regex("EG0\\|VE10\\|RC" + std::to_string(relay.datagrams()) +
                                                       "\\|DL0\\|CL0\\|OO0\\|OM0\\|SQ0\\|EQ\\d+\\|ST1\\|CT\\d+\\|DI1")))
      << d.stats[0];
  EXPECT_NE(d.header.find("|PL0|"), std::string::npos) << d.header;
}

}  // namespace
