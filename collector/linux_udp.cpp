#include "collector/linux_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {
constexpr int kWantedRcvBuf = 16777216;
}

namespace {

// Sizes the socket's receive buffer and binds it; closes it on failure.
int size_and_bind(int fd, const struct sockaddr* local, socklen_t local_len) {
  // A privileged collector gets the whole buffer regardless of the system's
  // rmem_max, so bursts queue instead of being dropped; otherwise the plain
  // request is capped by the system.
  int want = kWantedRcvBuf;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof(want)) != 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want)) != 0) {
    perror("setsockopt");
    close(fd);
    return -1;
  }
  int granted = 0;
  socklen_t glen = sizeof(granted);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &glen) != 0) {
    perror("getsockopt");
    close(fd);
    return -1;
  }
  printf("socket receive buffer=%u \n", static_cast<unsigned>(granted));

  if (bind(fd, local, local_len) != 0) {
    perror("The interface IP address/Port you specified is not valid");
    printf("To determine valid IP address, run following command on your linux/Unix prompt:\n");
    printf("\tifconfig -a | grep inet | grep -v 127.0\n");
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int udp_open(uint32_t addr_host_order, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("socket");
    return -1;
  }
  struct sockaddr_in local;
  memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(addr_host_order);
  local.sin_port = htons(static_cast<uint16_t>(port));
  return size_and_bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local));
}

int udp_open6(const qx::Addr6& addr, int port) {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("socket");
    return -1;
  }
  // The system default (net.ipv6.bindv6only) may be either: IPv4 exporters
  // reach "[::]" only with the option off.
  int off = 0;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
    perror("setsockopt IPV6_V6ONLY");
    close(fd);
    return -1;
  }
  struct sockaddr_in6 local;
  memset(&local, 0, sizeof(local));
  local.sin6_family = AF_INET6;
  memcpy(&local.sin6_addr, addr.b, 16);
  local.sin6_port = htons(static_cast<uint16_t>(port));
  return size_and_bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local));
}

size_t udp_receive_buffer(int fd) {
  int granted = 0;
  socklen_t glen = sizeof(granted);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &glen) != 0 || granted < 0) return 0;
  return static_cast<size_t>(granted);
}
