// Writes synthetic dump files for the qx_dump benchmark, and optionally sends
// the same flows as NetFlow v5 datagrams to a peer collector (nfcapd) so both
// tools answer the same question over the same flows.
//
//   qx_dump_gen DIR LINES FILES [PORT]
//
// LINES transactions in total, spread over FILES final logs in DIR named
// pkt_XXXXXXXX one minute apart (QX_GEN_INTERVAL seconds when set, e.g. 300
// for a month of 5-minute dumps), each a single run with client 0,0,0,0.
// Built by bench/qx_dump_bench.sh against the build's format and base libraries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "format/line_codec.h"
#include "tests/support/bytes.h"

namespace {

struct Flow {
  uint32_t time, src, dst, bytes, packets;
  uint16_t sport, dport;
  uint8_t proto;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: qx_dump_gen DIR LINES FILES [PORT]\n");
    return 2;
  }
  std::string dir = argv[1];
  long lines = atol(argv[2]), files = atol(argv[3]);
  int port = argc > 4 ? atoi(argv[4]) : 0;
  const ClientId client{};
  const uint32_t t0 = 1765000000;  // 2025-12-06
  const char* iv_text = getenv("QX_GEN_INTERVAL");
  const uint32_t iv = iv_text != nullptr && atoi(iv_text) > 0 ? static_cast<uint32_t>(atoi(iv_text)) : 60;
  std::mt19937 rng(42);
  // A few heavy sources among many light ones, as in real traffic.
  std::geometric_distribution<uint32_t> heavy(0.02);
  int sock = -1;
  sockaddr_in to{};
  if (port > 0) {
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(0x7F000001);
  }
  uint32_t seq = 0;
  long written = 0;
  for (long f = 0; f < files; ++f) {
    long n = lines / files + (f < lines % files ? 1 : 0);
    uint32_t start = t0 + static_cast<uint32_t>(f) * iv, end = start + iv;
    std::vector<Flow> flows(static_cast<size_t>(n));
    for (Flow& fl : flows) {
      fl.time = start + rng() % iv;
      fl.src = 0x0A000000 + std::min<uint32_t>(heavy(rng), 65535);
      fl.dst = 0xC0A80000 + rng() % 4096;
      fl.packets = 1 + rng() % 100;
      fl.bytes = fl.packets * (40 + rng() % 1460);
      fl.sport = static_cast<uint16_t>(1024 + rng() % 60000);
      fl.dport = static_cast<uint16_t>(rng() % 4 == 0 ? 443 : rng() % 1024);
      fl.proto = rng() % 5 == 0 ? 17 : 6;
    }
    std::vector<std::string> text;
    text.reserve(flows.size());
    char buf[256];
    for (const Flow& fl : flows) {
      snprintf(buf, sizeof buf, "TI%08X|BY%u|PK%u|FL1|SI%08X|DI%08X|SP%X|DP%X|PR%X|TS0|DU%X", fl.time,
               fl.bytes, fl.packets, fl.src, fl.dst, fl.sport, fl.dport, fl.proto, 1u);
      text.push_back(buf);
    }
    std::sort(text.begin(), text.end());
    snprintf(buf, sizeof buf, "CR%x%x%x|NL7F000001|\n", 0x1234567u + static_cast<uint32_t>(f), start,
             0x7654321u);
    text.insert(text.begin(), buf);
    snprintf(buf, sizeof buf, "%s/pkt_%08X", dir.c_str(), end);
    FILE* out = fopen(buf, "wb");
    if (out == nullptr) {
      perror(buf);
      return 1;
    }
    scram_state st;
    scram_seed(&st, client, -1);
    std::vector<unsigned char> enc(2048);
    for (std::string& s : text) {
      size_t m = scram_encode_line(&st, s.data(), s.size(), enc.data());
      fwrite(enc.data(), 1, m, out);
    }
    fclose(out);
    written += n;
    // The same flows as v5 records, 30 to a datagram.
    for (size_t i = 0; sock >= 0 && i < flows.size(); i += 30) {
      size_t k = std::min<size_t>(30, flows.size() - i);
      std::vector<uint8_t> d;
      put16(d, 5);
      put16(d, static_cast<uint32_t>(k));
      put32(d, 100000);  // uptime ms
      put32(d, end);
      put32(d, 0);
      put32(d, seq);
      put32(d, 0);
      seq += static_cast<uint32_t>(k);
      for (size_t j = i; j < i + k; ++j) {
        const Flow& fl = flows[j];
        put32(d, fl.src);
        put32(d, fl.dst);
        put32(d, 0);
        put32(d, 0);  // in/out if
        put32(d, fl.packets);
        put32(d, fl.bytes);
        put32(d, 100000 - (end - fl.time) * 1000);
        put32(d, 100000 - (end - fl.time) * 1000 + 1000);
        put16(d, fl.sport);
        put16(d, fl.dport);
        d.push_back(0);
        d.push_back(0);
        d.push_back(fl.proto);
        d.push_back(0);
        put32(d, 0);  // source and destination AS
        put32(d, 0);  // masks and padding
      }
      sendto(sock, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // Paced so the receiver's socket buffer does not overflow.
      if ((i / 30) % 50 == 49) usleep(2000);
    }
  }
  fprintf(stderr, "qx_dump_gen: %ld transactions in %ld files\n", written, files);
  return 0;
}
