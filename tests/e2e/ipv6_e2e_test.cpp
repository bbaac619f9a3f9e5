// The IPv6 series with a real exporter: softflowd 1.1.0 reads an IPv6
// capture written here (TCP, UDP, ICMPv6) and exports it as NetFlow v9 and
// IPFIX to quorix_nf on loopback. softflowd sends IPv6 flows under template
// 2048 (27/16 28/16 ... 7/2 11/2 4/1 6/1 60/1 5/1) and ICMPv6 under 2049
// (139/2 in place of the ports). With --prefix6/--working-log6 the .v6 files
// must hold the capture's bytes and packets, and the IPv4 files stay as they
// are without the options.
#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/addr6.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/ipv6_datagram.h"

namespace {

using e2e6::fields;
using e2e6::hex32;
using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put_le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp6 = 58;

struct Flow6 {
  const char* src;
  const char* dst;
  uint8_t proto;
  uint16_t sport, dport;  // ICMPv6: type, code
  std::vector<uint16_t> payloads;
};

size_t l4_len(uint8_t proto) { return proto == kTcp ? 20 : 8; }

// Ethernet + IPv6 + TCP/UDP/ICMPv6; softflowd does not check the checksums.
Bytes frame(const Flow6& f, uint16_t payload) {
  Bytes b(12, 0x02);
  put16(b, 0x86DD);
  put16(b, 0x6000);
  put16(b, 0);
  put16(b, static_cast<uint32_t>(l4_len(f.proto) + payload));
  b.push_back(f.proto);
  b.push_back(64);
  qx::Addr6 s, d;
  EXPECT_TRUE(qx::Addr6::parse(f.src, &s) && qx::Addr6::parse(f.dst, &d));
  b.insert(b.end(), s.b, s.b + 16);
  b.insert(b.end(), d.b, d.b + 16);
  if (f.proto == kIcmp6) {
    b.push_back(static_cast<uint8_t>(f.sport));
    b.push_back(static_cast<uint8_t>(f.dport));
    put16(b, 0);
    put16(b, 1);
    put16(b, 1);
  } else {
    put16(b, f.sport);
    put16(b, f.dport);
    if (f.proto == kTcp) {
      for (int i = 0; i < 8; ++i) b.push_back(0);
      put16(b, 0x5018);  // header length 20, ACK PSH
      put16(b, 65535);
      put16(b, 0);
      put16(b, 0);
    } else {
      put16(b, static_cast<uint32_t>(8 + payload));
      put16(b, 0);
    }
  }
  b.resize(b.size() + payload, 0);
  return b;
}

void write_pcap(const std::string& path, const std::vector<Flow6>& flows) {
  Bytes b;
  put_le32(b, 0xA1B2C3D4);
  b.insert(b.end(), {2, 0, 4, 0});
  put_le32(b, 0);
  put_le32(b, 0);
  put_le32(b, 65535);
  put_le32(b, 1);
  uint32_t n = 0;
  for (size_t round = 0;; ++round) {
    bool any = false;
    for (const Flow6& f : flows) {
      if (round >= f.payloads.size()) continue;
      const Bytes fr = frame(f, f.payloads[round]);
      const uint32_t usec = n++ * 1000;
      put_le32(b, 1700000000u + usec / 1000000);
      put_le32(b, usec % 1000000);
      put_le32(b, static_cast<uint32_t>(fr.size()));
      put_le32(b, static_cast<uint32_t>(fr.size()));
      b.insert(b.end(), fr.begin(), fr.end());
      any = true;
    }
    if (!any) break;
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                              static_cast<std::streamsize>(b.size()));
}

std::vector<Flow6> capture() {
  return {
      {"2001:db8:1::10", "2001:db8:2::20", kTcp, 40000, 443, {100, 200, 300}},
      {"2001:db8:2::20", "2001:db8:1::10", kTcp, 443, 40000, {1000, 1000}},
      // two hosts of one /64 that differ only in the low 64 bits
      {"2001:db8:1::10", "2001:db8:2::53", kUdp, 5000, 53, {30, 40}},
      {"2001:db8:1::11", "2001:db8:2::53", kUdp, 5000, 53, {50}},
      // ICMPv6 echo request
      {"2001:db8:1::10", "2001:db8:2::20", kIcmp6, 128, 0, {56}},
  };
}

std::vector<std::string> files_with(const std::string& dir, const std::string& start,
                                    const std::string& end) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.rfind(start, 0) == 0 && n.size() >= end.size() &&
        n.compare(n.size() - end.size(), end.size(), end) == 0)
      out.push_back(dir + "/" + n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

struct Outcome {
  std::vector<std::string> v6_lines;  // TI lines of the .v6 files
  std::vector<std::string> v6_headers;
  std::vector<std::string> v4_lines;  // every line of the IPv4 files but the header
  std::string out;
  std::map<std::string, std::string> queries;  // qx_dump answers, by query name
};

// One collector run fed by softflowd; network6: the netwconf6 file's text
// (empty: no key). ipv6: start with the IPv6 series.
Outcome run(int version, const std::string& network6, bool ipv6, long* records_sent = nullptr) {
  Outcome r;
  const std::string softflowd = e2e::find_program("softflowd");
  EXPECT_FALSE(softflowd.empty()) << "softflowd is needed (apt-get install softflowd)";
  if (softflowd.empty()) return r;
  e2e::TempDir dir;
  const std::string pcap = dir.file("v6.pcap");
  write_pcap(pcap, capture());

  std::string conf = e2e::write_config(dir);
  if (!network6.empty()) {
    const std::string net6 = dir.write("net6.conf", network6);
    std::ifstream in(conf);
    std::stringstream text;
    text << in.rdbuf();
    std::string c = text.str();
    const size_t at = c.find("netwconf ");
    c.insert(at, "netwconf6 " + net6 + "\n");
    conf = dir.write("baseline6.conf", c);
  }
  e2e::CollectorOptions opts;
  opts.program = "quorix_nf";
  opts.conf = conf;
  opts.named = {"--stats-file=" + dir.file("stats.prom")};
  if (ipv6) {
    opts.named.push_back("--prefix6=" + dir.file("six"));
    opts.named.push_back("--working-log6=" + dir.file("six.work"));
  }
  e2e::Collector c(dir, opts);
  EXPECT_TRUE(c.start()) << c.out() << c.err();
  const e2e::RunResult sf = e2e::export_capture(softflowd, pcap, "127.0.0.1:" + std::to_string(c.port()), version);
  EXPECT_EQ(sf.status, 0) << sf.out << sf.err;
  std::smatch m;
  if (records_sent != nullptr &&
      std::regex_search(sf.out, m, std::regex(R"(Flows exported: \d+ \((\d+) records\))")))
    *records_sent = std::stol(m[1]);
  EXPECT_TRUE(c.wait_drained());
  EXPECT_EQ(c.stop(), 0) << c.out() << c.err();
  EXPECT_EQ(c.err(), "");
  r.out = c.out();
  for (const std::string& f : files_with(dir.path(), "six_", ".v6"))
    for (const std::string& l : e2e::dump_lines(f)) {
      if (l.rfind("TI", 0) == 0) r.v6_lines.push_back(l);
      else r.v6_headers.push_back(l);
    }
  for (const std::string& f : c.final_logs())
    for (const std::string& l : e2e::dump_lines(f))
      if (l.rfind("CR", 0) != 0) r.v4_lines.push_back(l);
  const std::map<std::string, std::vector<std::string>> queries = {
      {"all", {"--v6", "--type", "transaction", "--format", "csv", "-R", dir.path()}},
      {"net", {"--v6", "--type", "transaction", "--format", "csv", "--filter",
               "src net 2001:db8:2::/48", "-R", dir.path()}},
      {"v4net", {"--v6", "--type", "transaction", "--filter", "src net 10.0.0.0/8", "-R",
                 dir.path()}},
      {"by", {"--v6", "--aggregate", "src,proto", "--order", "packets", "-R", dir.path()}},
      {"plain", {"--type", "transaction", "-R", dir.path()}},
  };
  for (const auto& [name, args] : queries) {
    const e2e::RunResult q = e2e::run_program(e2e::program_path("qx_dump"), args);
    EXPECT_EQ(q.status, 0) << name << ": " << q.err;
    r.queries[name] = q.out;
  }
  return r;
}

class Ipv6Softflowd : public testing::TestWithParam<int> {};

TEST_P(Ipv6Softflowd, V6FilesHoldTheCapture) {
  long sent = 0;
  const Outcome r = run(GetParam(), "", true, &sent);
  double bytes = 0, packets = 0, want_bytes = 0, want_packets = 0, flows = 0;
  for (const Flow6& f : capture())
    for (uint16_t p : f.payloads) {
      want_bytes += 40 + l4_len(f.proto) + p;
      want_packets += 1;
    }
  std::map<std::string, int> keys;
  for (const std::string& l : r.v6_lines) {
    auto f = fields(l);
    ASSERT_TRUE(std::regex_search(l, std::regex("^TI[0-9A-F]{8}\\|BY\\d+\\|PK\\d+\\|FL\\d+\\|S6[0-9A-F]{32}\\|D6[0-9A-F]{32}\\|SP"))) << l;
    bytes += std::stod(f["BY"]);
    packets += std::stod(f["PK"]);
    flows += std::stod(f["FL"]);
    keys[f["S6"] + ">" + f["D6"] + "/" + f["PR"] + "/" + f["DP"]] += 1;
  }
  // softflowd may count the IPv6 header or not; the packets are exact
  EXPECT_EQ(packets, want_packets);
  EXPECT_TRUE(bytes == want_bytes || bytes == want_bytes - 40 * want_packets) << bytes;
  EXPECT_EQ(flows, static_cast<double>(sent));
  // by default addresses are cut to /64: the two UDP hosts share a line
  const std::string a = hex32("2001:db8:1::", 64), b53 = hex32("2001:db8:2::", 64);
  EXPECT_EQ(keys[a + ">" + b53 + "/11/35"], 1);
  // ICMPv6 type 128 code 0 is kept as the destination port
  EXPECT_EQ(keys[a + ">" + b53 + "/3A/8000"], 1);
  ASSERT_EQ(r.v6_headers.size(), 1u);
  EXPECT_TRUE(std::regex_match(r.v6_headers[0], std::regex("CR[0-9a-f]+\\|NL7F000001\\|\n")))
      << r.v6_headers[0];
  EXPECT_NE(r.out.find(" ipv6_records=" + std::to_string(sent) + " ipv6_kept=" +
                       std::to_string(sent)),
            std::string::npos)
      << r.out;
  // the IPv4 file holds no IPv6 record
  for (const std::string& l : r.v4_lines) EXPECT_EQ(l.find("TI"), std::string::npos) << l;

  // qx_dump: standard text form, filters and groups on IPv6 prefixes;
  // without --v6 a directory yields the IPv4 files only
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string& all = r.queries.at("all");
  EXPECT_EQ(count(all, ",transaction,"), r.v6_lines.size()) << all;
  EXPECT_NE(all.find(",2001:db8:1::,2001:db8:2::,"), std::string::npos) << all;
  EXPECT_EQ(count(r.queries.at("net"), ",2001:db8:2::,2001:db8:1::,"), 1u) << r.queries.at("net");
  EXPECT_EQ(count(r.queries.at("net"), ",transaction,"), 1u) << r.queries.at("net");
  EXPECT_EQ(r.queries.at("v4net"), "");
  EXPECT_NE(r.queries.at("by").find("2001:db8:1::"), std::string::npos) << r.queries.at("by");
  EXPECT_EQ(r.queries.at("plain"), "");
}

INSTANTIATE_TEST_SUITE_P(NetflowV9AndIpfix, Ipv6Softflowd, testing::Values(9, 10));

TEST(Ipv6Rules, PrefixCuts) {
  struct Case {
    const char* rule;
    unsigned cut;
    size_t udp_lines;  // the two UDP hosts of one /64
  } cases[] = {
      {"::/0 0 0 255 0 65535 A 3 128\n", 128, 2},
      {"::/0 0 0 255 0 65535 A 3 127\n", 127, 1},  // ::10 and ::11 share a /127
      {"::/0 0 0 255 0 65535 A 3 60\n", 60, 1},
      {"::/0 0 0 255 0 65535 A 3 0\n", 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rule);
    const Outcome r = run(9, k.rule, true);
    size_t udp = 0;
    for (const std::string& l : r.v6_lines) {
      auto f = fields(l);
      if (f["PR"] != "11") continue;
      ++udp;
      EXPECT_EQ(f["D6"], hex32("2001:db8:2::53", k.cut)) << l;
      if (k.cut < 127) {
        EXPECT_EQ(f["S6"], hex32("2001:db8:1::10", k.cut)) << l;
      }
    }
    EXPECT_EQ(udp, k.udp_lines);
  }
}

TEST(Ipv6Series, OffLeavesEverythingAsBefore) {
  // without the options IPv6 records count as ineligible and no .v6 file
  // appears; the IPv4 files are the same with the series on
  const Outcome off = run(9, "", false);
  EXPECT_TRUE(off.v6_lines.empty());
  EXPECT_EQ(off.out.find("ipv6_records"), std::string::npos);
  EXPECT_NE(off.out.find("ineligible_template=5"), std::string::npos) << off.out;
  const Outcome on = run(9, "", true);
  EXPECT_EQ(off.v4_lines, on.v4_lines);
}

}  // namespace
