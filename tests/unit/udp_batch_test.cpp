// Receiving batches: datagrams of any size arrive whole, in order, with
// their sender; a datagram cut by a smaller buffer is dropped and counted.
#include "collector/udp_batch.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Loopback {
  int rx = -1, tx = -1;
  sockaddr_in addr{};
  Loopback() {
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    tx = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 1 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Loopback() {
    close(rx);
    close(tx);
  }
  void send(const std::vector<uint8_t>& d) {
    ASSERT_EQ(sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              static_cast<ssize_t>(d.size()));
  }
  // Takes batches until `want` datagrams were taken off the socket.
  void take(UdpBatch& b, int want, std::vector<std::vector<uint8_t>>* got, std::vector<uint32_t>* from) {
    int taken = 0;
    for (int spins = 0; taken < want && spins < 1000; ++spins) {
      pollfd p{rx, POLLIN, 0};
      poll(&p, 1, 5000);
      int n = b.receive(rx);
      ASSERT_GE(n, 0);
      taken += n;
      for (int i = 0; i < b.count(); ++i) {
        got->emplace_back(b.data(i), b.data(i) + b.length(i));
        from->push_back(b.source(i).v4);
      }
    }
    ASSERT_EQ(taken, want);
  }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return d;
}

TEST(UdpBatch, DatagramsOfEverySizeArriveWholeAndInOrder) {
  Loopback lo;
  UdpBatch b(4);
  ASSERT_TRUE(b.ok());
  // a classic 1,500-byte frame's payload, one byte more, a jumbo frame, the largest IPv4 datagram
  const std::vector<size_t> sizes = {1, 1472, 1501, 9000, 65507, 24};
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0; i < sizes.size(); ++i) {
    sent.push_back(pattern(sizes[i], static_cast<uint8_t>(i)));
    lo.send(sent.back());
  }
  std::vector<std::vector<uint8_t>> got;
  std::vector<uint32_t> from;
  lo.take(b, static_cast<int>(sizes.size()), &got, &from);
  EXPECT_EQ(got, sent);
  for (uint32_t f : from) EXPECT_EQ(f, INADDR_LOOPBACK);
  EXPECT_EQ(b.take_truncated(), 0u);
}

TEST(UdpBatch, ACutDatagramIsDroppedAndCounted) {
  Loopback lo;
  UdpBatch b(8, 100);
  const std::vector<std::vector<uint8_t>> sent = {pattern(100, 1), pattern(101, 2), pattern(50, 3),
                                                  pattern(4000, 4), pattern(99, 5)};
  for (const auto& d : sent) lo.send(d);
  std::vector<std::vector<uint8_t>> got;
  std::vector<uint32_t> from;
  lo.take(b, static_cast<int>(sent.size()), &got, &from);
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{sent[0], sent[2], sent[4]}));
  EXPECT_EQ(b.take_truncated(), 2u);
  EXPECT_EQ(b.take_truncated(), 0u);
}

}  // namespace
