#include "collector/udp_batch.h"

#include <errno.h>

#include <cstdlib>

#include "base/clock.h"

UdpBatch::UdpBatch(int batch, size_t room)
    : batch_(batch > 0 ? batch : 1), room_(room < kMaxDatagram ? room : kMaxDatagram) {
  // The buffers' pages are touched only as far as datagrams reach into them.
  base_ = static_cast<uint8_t*>(malloc(static_cast<size_t>(batch_) * kStride));
  msgs_ = static_cast<struct mmsghdr*>(calloc(static_cast<size_t>(batch_), sizeof(*msgs_)));
  iov_ = static_cast<struct iovec*>(calloc(static_cast<size_t>(batch_), sizeof(*iov_)));
  from_ = static_cast<struct sockaddr_storage*>(calloc(static_cast<size_t>(batch_), sizeof(*from_)));
  if (base_ == nullptr || msgs_ == nullptr || iov_ == nullptr || from_ == nullptr) {
    free(base_);
    base_ = nullptr;
    return;
  }
  for (int i = 0; i < batch_; ++i) {
    iov_[i].iov_base = buf(i);
    iov_[i].iov_len = room_;
  }
}

UdpBatch::~UdpBatch() {
  free(base_);
  free(msgs_);
  free(iov_);
  free(from_);
}

int UdpBatch::receive(int fd) {
  count_ = 0;
  if (base_ == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  for (int i = 0; i < batch_; ++i) {
    struct msghdr& h = msgs_[i].msg_hdr;
    h.msg_name = &from_[i];
    h.msg_namelen = sizeof(from_[i]);
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    h.msg_control = nullptr;
    h.msg_controllen = 0;
    h.msg_flags = 0;
    msgs_[i].msg_len = 0;
  }
  // MSG_TRUNC: msg_len reports a cut datagram's real length.
  const int n = recvmmsg(fd, msgs_, static_cast<unsigned>(batch_), MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
  }
  // Keep only whole datagrams, in their order.
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if ((msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || msgs_[i].msg_len > room_) {
      ++truncated_;
      continue;
    }
    if (kept != i) {
      // Swap buffers rather than copy bytes: the message's iovec follows it.
      struct iovec tmp = iov_[kept];
      iov_[kept] = iov_[i];
      iov_[i] = tmp;
      msgs_[kept] = msgs_[i];
      msgs_[kept].msg_hdr.msg_iov = &iov_[kept];
      from_[kept] = from_[i];
      msgs_[kept].msg_hdr.msg_name = &from_[kept];
    }
    ++kept;
  }
  count_ = kept;
  return n;
}

BatchPacing::BatchPacing(int batch, size_t buffer_bytes)
    : batch_(batch > 0 ? batch : 1), buffer_bytes_(buffer_bytes) {
  last_ns_ = qx_clock::monotonic_ns();
}

void BatchPacing::received(int n, size_t bytes) {
  const int64_t now = qx_clock::monotonic_ns();
  const int64_t span = now - last_ns_;
  last_ns_ = now;
  // Nothing came, or more may be queued: back to the socket at once.
  if (n <= 0 || n >= batch_) {
    fill_ns_ = 0;
    return;
  }
  // What a datagram takes of the buffer: its bytes and the kernel's
  // bookkeeping, guessed high.
  const size_t each = 2 * (bytes / static_cast<size_t>(n)) + 512;
  size_t room = buffer_bytes_ / each / 8;
  if (room < 1) room = 1;
  const int64_t want = static_cast<int64_t>(room < static_cast<size_t>(batch_) ? room : batch_);
  // n came in span: want come in span * want / n. A clock that stands
  // still tells no rate: the longest wait.
  if (span <= 0 || span >= kMaxWaitNs * n) {
    fill_ns_ = kMaxWaitNs;
  } else {
    const int64_t fill = span * want / n;
    fill_ns_ = fill < kMaxWaitNs ? fill : kMaxWaitNs;
  }
}

int64_t BatchPacing::wait_ns() const {
  if (fill_ns_ == 0) return 0;
  const int64_t left = last_ns_ + fill_ns_ - qx_clock::monotonic_ns();
  return left > 0 ? left : 0;
}
