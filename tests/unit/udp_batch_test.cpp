// Receiving batches: datagrams of any size arrive whole, in order, with
// their sender; a datagram cut by a smaller buffer is dropped and counted.
// The pacing between batches, on the fake clock: how long datagrams may
// gather before the next receive.
#include "collector/udp_batch.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "base/clock.h"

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

// A receive of n datagrams of `each` bytes, `span_us` after the one before.
struct PacingCase {
  const char* what;
  int n;
  size_t each;
  int64_t span_us;
  size_t buffer;
  int64_t wait_us;  // right after the receive
};

TEST(BatchPacing, WaitsForTheRestOfABatchAtTheRateJustSeenWithinItsBounds) {
  constexpr size_t kBig = 33554432;  // what a 16 MiB request is granted
  const PacingCase cases[] = {
      {"a full batch: the queue may hold more", 64, 1464, 500, kBig, 0},
      {"nothing came", 0, 0, 500, kBig, 0},
      {"half a batch in 1 ms: a whole one in 2 ms", 32, 1464, 1000, kBig, 2000},
      {"a quarter in 1 ms: a whole one in 4 ms", 16, 1464, 1000, kBig, 4000},
      {"the first datagram after a pause", 1, 1464, 10000000, kBig, 4000},
      {"a slow trickle", 2, 1464, 1000, kBig, 4000},
      {"a clock that stands still tells no rate", 5, 1464, 0, kBig, 4000},
      // 212,992 bytes hold about 61 such datagrams: an eighth is 7
      {"a small buffer: 7 datagrams' worth", 4, 1464, 1000, 212992, 1750},
      {"a small buffer, past its share in 1 ms", 14, 1464, 1000, 212992, 500},
  };
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.what);
    qx_clock::set_fake(1000000);
    BatchPacing p(64, c.buffer);
    qx_clock::advance(0, static_cast<int32_t>(c.span_us));
    p.received(c.n, c.each * static_cast<size_t>(c.n));
    EXPECT_EQ(p.wait_ns(), c.wait_us * 1000);
  }
  qx_clock::use_real();
}

TEST(BatchPacing, TheWaitCountsFromTheReceiveAndEndsThere) {
  qx_clock::set_fake(1000000);
  BatchPacing p(64, 33554432);
  qx_clock::advance(0, 1000);
  p.received(32, 32 * 1464);  // half a batch in 1 ms: a whole one in 2 ms
  qx_clock::advance(0, 500);  // spent decoding them
  EXPECT_EQ(p.wait_ns(), 1500000);
  qx_clock::advance(0, 1500);
  EXPECT_EQ(p.wait_ns(), 0);
  qx_clock::advance(0, 1);
  EXPECT_EQ(p.wait_ns(), 0);
  // a full batch gathered: straight on
  p.received(64, 64 * 1464);
  EXPECT_EQ(p.wait_ns(), 0);
  qx_clock::use_real();
}

}  // namespace
