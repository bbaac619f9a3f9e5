// The listening UDP socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/addr6.h"

// Opens, sizes and binds the socket; prints the granted receive buffer.
// Returns the descriptor, or -1 after printing what failed
// (the caller then ends start-up with status -1).
int udp_open(uint32_t addr_host_order, int port);
// The same on an IPv6 address. The socket takes IPv4 datagrams too
// (IPV6_V6ONLY off, set rather than left to the system's default), which
// on the unspecified address "::" makes it one dual-stack socket.
int udp_open6(const qx::Addr6& addr, int port);
// The socket's receive buffer as the system granted it, in bytes (0 when
// it cannot be read).
size_t udp_receive_buffer(int fd);
