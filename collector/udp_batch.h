// Batches of datagrams taken off the listening socket with one recvmmsg call,
// each into a buffer that holds the largest UDP datagram whole, so decoders
// always see every byte an exporter sent.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "base/datagram_sender.h"

class UdpBatch {
 public:
  // The largest UDP payload: a datagram never exceeds it, whatever the
  // exporter's MTU (jumbo frames, IPv6 transport, fragmented datagrams).
  static constexpr size_t kMaxDatagram = 65535;
  // Datagrams per system call. Measured on loopback with 1,464-byte v5
  // datagrams into a recvmmsg sink (the load kit's udpsink -b): one per call
  // cost 1.8-2.1 us a datagram, 8 to 32 0.86-1.08 us, 64 and 128 0.78-0.90
  // us; beyond 64 nothing more is saved. The loop looks at its signals and
  // its timer between two batches.
  static constexpr int kDefaultBatch = 64;

  // room: bytes per buffer; anything but kMaxDatagram is for tests, to cut
  // datagrams on purpose.
  explicit UdpBatch(int batch = kDefaultBatch, size_t room = kMaxDatagram);
  ~UdpBatch();
  UdpBatch(const UdpBatch&) = delete;
  UdpBatch& operator=(const UdpBatch&) = delete;

  // False when the buffers could not be had.
  bool ok() const { return base_ != nullptr; }

  // Takes up to batch() queued datagrams off the socket without blocking.
  // Returns their number, 0 when none is queued (or the call was interrupted), -1 on a
  // receive failure (errno tells). A datagram cut short, which at this
  // buffer size cannot happen, is dropped and counted rather than decoded in
  // part; count() tells how many whole ones the batch holds.
  int receive(int fd);

  int batch() const { return batch_; }
  int count() const { return count_; }
  const uint8_t* data(int i) const { return static_cast<const uint8_t*>(iov_[i].iov_base); }
  size_t length(int i) const { return msgs_[i].msg_len; }
  // Who sent datagram i (an IPv4-mapped sender unmapped).
  DatagramSender source(int i) const { return DatagramSender::from_sockaddr(from_[i]); }

  // Datagrams dropped because they were cut, since the last take_truncated().
  uint64_t take_truncated() {
    const uint64_t n = truncated_;
    truncated_ = 0;
    return n;
  }

 private:
  // Buffers lie kStride bytes apart: room for the largest datagram, and a
  // start that does not fall in the same cache set as its neighbour's.
  static constexpr size_t kStride = 65536 + 256;
  uint8_t* buf(int i) const { return base_ + static_cast<size_t>(i) * kStride; }

  int batch_;
  size_t room_;
  int count_ = 0;
  uint64_t truncated_ = 0;
  uint8_t* base_ = nullptr;
  struct mmsghdr* msgs_ = nullptr;
  struct iovec* iov_ = nullptr;
  struct sockaddr_storage* from_ = nullptr;  // IPv4 or IPv6 senders
};

// How long the receive loop lets datagrams gather in the socket's queue
// before it takes the next batch. Each wake-up and each receive call has a
// fixed cost; at a few tens of thousands of datagrams a second, taking them
// as they trickle in pays it for every couple of dozen datagrams, where a
// wait of a couple of milliseconds (nothing beside an interval of minutes)
// lets a whole batch gather. The wait is the time the rate seen over the
// last batch needs to bring a batch's worth, never more than kMaxWaitNs:
// after a full batch there is none, so a high rate never waits; the first
// datagrams after a pause wait the longest. A batch's worth is also kept
// within an eighth of what the receive buffer holds, so that no wait can
// fill a small buffer. Time is read through the clock seam.
class BatchPacing {
 public:
  static constexpr int64_t kMaxWaitNs = 4000000;

  // batch: datagrams per receive; buffer_bytes: the socket's receive
  // buffer, as the system granted it.
  BatchPacing(int batch, size_t buffer_bytes);

  // A receive took n datagrams of `bytes` in all off the socket, now.
  void received(int n, size_t bytes);
  // Nanoseconds still to wait before the next receive; 0: wait for the
  // socket as usual (it is readable at once when datagrams are queued).
  int64_t wait_ns() const;

 private:
  int batch_;
  size_t buffer_bytes_;
  int64_t last_ns_ = 0;  // when the last receive emptied the queue
  int64_t fill_ns_ = 0;  // how long after last_ns_ the next batch is ready
};
