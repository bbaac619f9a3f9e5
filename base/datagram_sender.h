// Who sent a datagram: address family, address and port, as the socket
// reported it. An IPv4 sender that reached a dual-stack socket arrives as
// ::ffff:a.b.c.d and is unmapped here, so that it is the same sender, with
// the same identity and messages, as over an IPv4 socket.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/addr6.h"

struct DatagramSender {
  // AF_INET: v4 holds the address in host order. AF_INET6: v6 holds it.
  sa_family_t family = AF_INET;
  uint32_t v4 = 0;
  qx::Addr6 v6;
  uint16_t port = 0;  // host order

  static DatagramSender ipv4(uint32_t host_order_addr, uint16_t port = 0) {
    DatagramSender s;
    s.v4 = host_order_addr;
    s.port = port;
    return s;
  }
  // An IPv6 address; an IPv4-mapped one becomes its IPv4 sender.
  static DatagramSender ipv6(const qx::Addr6& a, uint16_t port = 0);
  // From what recvmmsg filled in (sockaddr_in or sockaddr_in6); an unknown
  // family gives the IPv4 sender 0.0.0.0.
  static DatagramSender from_sockaddr(const struct sockaddr_storage& ss);

  bool is_ipv4() const { return family == AF_INET; }

  // The address as messages print it: "192.0.2.7", "2001:db8::7".
  std::string address_text() const;

  // Same address (the port plays no part in who an exporter is).
  bool same_address(const DatagramSender& o) const {
    return family == o.family && (family == AF_INET ? v4 == o.v4 : v6 == o.v6);
  }
};
