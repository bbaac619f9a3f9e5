// Capture files for real exporters (softflowd reads them with -r): IPv4
// flows as Ethernet frames with valid checksums, in a classic pcap file.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace capture {

using Bytes = std::vector<uint8_t>;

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

inline size_t l4_header_len(uint8_t proto) { return proto == kTcp ? 20 : 8; }
inline uint32_t ip_len(const Flow& f, uint16_t payload) { return 20 + l4_header_len(f.proto) + payload; }

inline std::vector<Flow> capture_flows() {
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

inline void put_le16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put_le32(Bytes& b, uint32_t v) {
  put_le16(b, v & 0xFFFF);
  put_le16(b, v >> 16);
}

// Internet checksum over b[from, to), starting from an earlier partial sum.
inline uint16_t checksum(const Bytes& b, size_t from, size_t to, uint32_t sum = 0) {
  for (size_t i = from; i < to; i += 2)
    sum += static_cast<uint32_t>(b[i]) << 8 | (i + 1 < to ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

inline void set16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

inline void ethernet(Bytes& b, uint16_t ethertype) {
  for (int i = 0; i < 6; ++i) b.push_back(0x02);
  for (int i = 0; i < 6; ++i) b.push_back(0x04);
  put16(b, ethertype);
}

// Ethernet + IPv4 + TCP/UDP/ICMP frame of one packet of f, checksums filled.
inline Bytes ipv4_frame(const Flow& f, uint16_t payload, uint16_t ip_id) {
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
inline Bytes ipv6_frame() {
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
inline void write_pcap(const std::string& path, const std::vector<Flow>& flows) {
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

}  // namespace capture
