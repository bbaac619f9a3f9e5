#include "base/datagram_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

DatagramSender DatagramSender::ipv6(const qx::Addr6& a, uint16_t port) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (memcmp(a.b, kMapped, sizeof kMapped) == 0) {
    return ipv4(static_cast<uint32_t>(a.b[12]) << 24 | static_cast<uint32_t>(a.b[13]) << 16 |
                    static_cast<uint32_t>(a.b[14]) << 8 | a.b[15],
                port);
  }
  DatagramSender s;
  s.family = AF_INET6;
  s.v6 = a;
  s.port = port;
  return s;
}

DatagramSender DatagramSender::from_sockaddr(const struct sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const struct sockaddr_in6&>(ss);
    qx::Addr6 a;
    memcpy(a.b, &in6.sin6_addr, 16);
    return ipv6(a, ntohs(in6.sin6_port));
  }
  if (ss.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const struct sockaddr_in&>(ss);
    return ipv4(ntohl(in4.sin_addr.s_addr), ntohs(in4.sin_port));
  }
  return DatagramSender{};
}

std::string DatagramSender::address_text() const {
  if (family == AF_INET6) return v6.str();
  char buf[INET_ADDRSTRLEN];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", v4 >> 24, (v4 >> 16) & 0xFF, (v4 >> 8) & 0xFF,
           v4 & 0xFF);
  return buf;
}
