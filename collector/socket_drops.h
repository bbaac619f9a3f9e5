// The kernel's count of datagrams it dropped from a socket's receive queue.
#pragma once

#include <cstdint>

// Datagrams the kernel dropped because the socket's receive queue was full,
// since the socket was opened (the drops column of /proc/net/udp for the
// socket's inode). False when it cannot be read.
bool socket_queue_drops(int fd, uint64_t* drops);
