// Sampled exports from real exporters, end to end: softflowd (-s 10, as
// NetFlow v5, v9 and IPFIX) and pmacctd (sampling_rate 10, nfprobe) export
// one capture file to two collectors at once or one after the other, one
// with --sampling off and one with --sampling auto. Each transaction of the
// second must hold exactly 10 times the bytes and packets of the first (the
// sampled counts), the same flow count, and together the capture's traffic
// within what 1-in-10 sampling can miss.
//
// What the exporters announce, as observed (softflowd 1.1.0, pmacct 1.7.7):
// - softflowd v5: header sampling field 0x400A (mode 1, interval 10);
// - softflowd v9: an options template with the sampling interval (34) and
//   algorithm (35), scope Interface with the value 0 (the whole exporter);
//   IPFIX: the same fields, scoped to the whole exporter;
// - pmacctd nfprobe: options with a sampler ID (48), its mode (49) and
//   interval (50), and the sampler ID in each flow record.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/capture.h"
#include "tests/e2e/harness.h"

namespace {

using namespace capture;

// Twelve UDP flows of 200 packets of 100 bytes each (20,000 bytes), and
// one of 3 packets that sampling may miss whole.
std::vector<Flow> sampled_flows() {
  std::vector<Flow> flows;
  for (uint32_t k = 0; k < 12; ++k)
    flows.push_back({0x0A010100 + k, 0x0A020200 + k, kUdp, static_cast<uint16_t>(20000 + k), 53, 0,
                     0, 0, std::vector<uint16_t>(200, 72)});
  flows.push_back({0x0A030301, 0x0A040401, kUdp, 7, 7, 0, 0, 0, {72, 72, 72}});
  return flows;
}

struct Sums {
  double bytes = 0, packets = 0, flows = 0;
};

// Transactions by key (addresses, ports, protocol) of one collector's dump.
std::map<std::string, Sums> by_key(const e2e::Collector& c) {
  std::map<std::string, Sums> out;
  for (const std::string& file : c.final_logs()) {
    for (const std::string& l : e2e::dump_lines(file)) {
      if (l.rfind("TI", 0) != 0) continue;
      std::map<std::string, std::string> f;
      std::stringstream ss(l);
      for (std::string part; std::getline(ss, part, '|');)
        if (part.size() >= 2) f[part.substr(0, 2)] = part.substr(2);
      Sums& s = out["SI" + f["SI"] + "|DI" + f["DI"] + "|SP" + f["SP"] + "|DP" + f["DP"] + "|PR" + f["PR"]];
      s.bytes += std::stod(f["BY"]);
      s.packets += std::stod(f["PK"]);
      s.flows += std::stod(f["FL"]);
    }
  }
  return out;
}

double capture_packets(const std::vector<Flow>& flows) {
  double n = 0;
  for (const Flow& f : flows) n += static_cast<double>(f.payloads.size());
  return n;
}

// The two collectors' transactions: every key in both, x10 in the second.
void expect_times_ten(const std::map<std::string, Sums>& off, const std::map<std::string, Sums>& on,
                      double capturePackets) {
  ASSERT_FALSE(off.empty());
  double total = 0;
  for (const auto& [key, s] : off) {
    auto it = on.find(key);
    if (it == on.end()) {
      ADD_FAILURE() << "no transaction for " << key;
      continue;
    }
    EXPECT_EQ(it->second.bytes, 10 * s.bytes) << key;
    EXPECT_EQ(it->second.packets, 10 * s.packets) << key;
    EXPECT_EQ(it->second.flows, s.flows) << key;
    EXPECT_EQ(it->second.bytes, 100 * it->second.packets) << key;  // 100-byte packets
    total += it->second.packets;
  }
  EXPECT_EQ(on.size(), off.size());
  // the capture's traffic, within what 1 in 10 can miss
  EXPECT_NEAR(total, capturePackets, 0.1 * capturePackets);
}

// A collector of the program with --sampling off or auto, in a directory
// of its own.
std::unique_ptr<e2e::Collector> collector(const e2e::TempDir& dir, const char* program,
                                          bool sampling) {
  e2e::CollectorOptions o;
  o.program = program;
  o.named = {"--sampling", sampling ? "auto" : "off"};
  return std::make_unique<e2e::Collector>(dir, o);
}

struct SoftflowdCase {
  const char* name;
  const char* program;
  int version;
  const char* learned;  // what the auto collector says
};
void PrintTo(const SoftflowdCase& c, std::ostream* os) { *os << c.name; }

class SoftflowdSampled : public testing::TestWithParam<SoftflowdCase> {};

TEST_P(SoftflowdSampled, AutoGivesTenTimesTheSampledCounts) {
  const SoftflowdCase& k = GetParam();
  const std::string softflowd = e2e::find_program("softflowd");
  ASSERT_FALSE(softflowd.empty()) << "softflowd not found: apt-get install softflowd";
  e2e::TempDir dir, offDir, onDir;
  const std::vector<Flow> flows = sampled_flows();
  const std::string pcap = dir.file("traffic.pcap");
  write_pcap(pcap, flows);

  auto off = collector(offDir, k.program, false);
  auto on = collector(onDir, k.program, true);
  ASSERT_TRUE(off->start()) << off->out() << off->err();
  ASSERT_TRUE(on->start()) << on->out() << on->err();
  // softflowd samples every 10th packet of the file: the same ones each run
  for (const e2e::Collector* c : {off.get(), on.get()}) {
    const e2e::RunResult sf =
        e2e::export_capture(softflowd, pcap, "127.0.0.1:" + std::to_string(c->port()), k.version, {"-s", "10"});
    ASSERT_EQ(sf.status, 0) << sf.out << sf.err;
  }
  for (e2e::Collector* c : {off.get(), on.get()}) {
    ASSERT_TRUE(c->wait_drained());
    ASSERT_EQ(c->stop(), 0) << c->out() << c->err();
    EXPECT_EQ(c->err(), "");
  }
  expect_times_ten(by_key(*off), by_key(*on), capture_packets(flows));
  EXPECT_NE(on->out().find(k.learned), std::string::npos) << on->out();
  // off: no sampling figures in the counters line, no sampling messages
  EXPECT_EQ(off->out().find("scaled="), std::string::npos) << off->out();
  EXPECT_EQ(off->out().find("learned"), std::string::npos) << off->out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(on->out(), m, std::regex(" scaled=(\\d+) rate_default=0 rate_forced=0 "
                                                         "rate_unknown=0 options_ignored=0 ")))
      << on->out();
  EXPECT_GT(std::stol(m[1]), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Softflowd, SoftflowdSampled,
    testing::Values(SoftflowdCase{"V5", "qx_nf", 5, "exporter 127.0.0.1: v5 header rate 1:10 (mode 1) learned"},
                    SoftflowdCase{"V9", "quorix_nf", 9, "rate 1:10 learned"},
                    SoftflowdCase{"Ipfix", "quorix_nf", 10, "rate 1:10 learned"}),
    [](const testing::TestParamInfo<SoftflowdCase>& i) { return std::string(i.param.name); });

// A UDP socket on 127.0.0.1 that passes each datagram it takes on to both
// collectors, so that they see the same sampled export.
class Relay {
 public:
  int port() const { return socket_.port(); }
  // Relays what arrives within timeout_ms; false when nothing did.
  bool pump(const e2e::Collector& a, const e2e::Collector& b, int timeout_ms) {
    std::vector<uint8_t> d;
    if (!socket_.receive(&d, timeout_ms)) return false;
    a.send(d);
    b.send(d);
    return true;
  }

 private:
  e2e::LoopbackReceiver socket_;
};

// pmacctd samples each plugin's packets on its own: one NetFlow probe, its
// datagrams relayed to both collectors.
TEST(PmacctdSampled, AutoGivesTenTimesTheSampledCounts) {
  const std::string pmacctd = e2e::find_program("pmacctd");
  ASSERT_FALSE(pmacctd.empty()) << "pmacctd not found: apt-get install pmacct";
  e2e::TempDir dir, offDir, onDir;
  std::vector<Flow> flows = sampled_flows();
  const double packets = capture_packets(flows);
  // pmacctd hands packets to its plugins in buffers; the last, partly
  // filled one arrives late, and some of its packets more than once. A
  // filler flow at the end takes those places; it is left out.
  flows.push_back({0x0A636301, 0x0A636302, kUdp, 9, 9, 0, 0, 0, std::vector<uint16_t>(40, 1)});
  const std::string pcap = dir.file("traffic.pcap");
  write_pcap(pcap, flows);

  auto off = collector(offDir, "quorix_nf", false);
  auto on = collector(onDir, "quorix_nf", true);
  ASSERT_TRUE(off->start()) << off->out() << off->err();
  ASSERT_TRUE(on->start()) << on->out() << on->err();
  Relay relay;
  std::string conf =
      "daemonize: false\n"
      "pcap_savefile: " + pcap + "\n"
      "pcap_savefile_wait: true\n"
      "sampling_rate: 10\n"
      "plugin_buffer_size: 200\n"
      "plugins: nfprobe[np]\n"
      "nfprobe_receiver[np]: 127.0.0.1:" + std::to_string(relay.port()) + "\n"
      "nfprobe_version[np]: 10\n"
      "nfprobe_timeouts[np]: general=1:udp=1:tcp=1:maxlife=1:expint=1\n";
  const std::string confPath = dir.write("pmacctd.conf", conf);
  const std::string log = dir.file("pmacctd.log");
  ASSERT_TRUE(e2e::run_pmacctd(pmacctd, confPath, log, [&](int timeout_ms) { return relay.pump(*off, *on, timeout_ms); }));
  for (e2e::Collector* c : {off.get(), on.get()}) {
    ASSERT_TRUE(c->wait_drained());
    ASSERT_EQ(c->stop(), 0) << c->out() << c->err();
    EXPECT_EQ(c->err(), "");
  }
  auto without_filler = [](std::map<std::string, Sums> m) {
    std::erase_if(m, [](const auto& kv) { return kv.first.rfind("SI0A636301|", 0) == 0; });
    return m;
  };
  expect_times_ten(without_filler(by_key(*off)), without_filler(by_key(*on)), packets);
  EXPECT_NE(on->out().find("exporter 127.0.0.1 domain 0: sampler 1 rate 1:10 learned"),
            std::string::npos) << on->out() << e2e::read_file(log);
  // the options records count in the sequence: no loss
  EXPECT_NE(on->out().find(" unknown_template_flowsets=0 "), std::string::npos) << on->out();
  for (const std::string& l : e2e::dump_lines(on->final_logs().at(0))) {
    if (l.rfind("EG", 0) == 0) {
      EXPECT_NE(l.find("|DL0|CL0|"), std::string::npos) << l;
    }
  }
}

}  // namespace
