// The listening UDP socket.
#pragma once

#include <cstdint>

// Opens, sizes and binds the socket; prints the granted receive buffer.
// Returns the descriptor, or -1 after printing what failed
// (the caller then ends start-up with status -1).
int udp_open(uint32_t addr_host_order, int port);
