// Transaction storage made ready ahead of need. A table that meets more new
// keys than ever before needs fresh memory in the middle of receiving, and
// the first touch of fresh memory is slow: on virtual machines that hand
// free memory back to the host it costs about 1.5 ms per MiB, so filling a
// new table with a million keys took the receive thread 170 ms away from
// the socket. A background thread keeps a few blocks mapped and touched;
// the receive thread takes one when a table needs it, and only maps memory
// itself when none is ready.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace qx {

class BlockPool {
 public:
  // Blocks of block_bytes (from big_alloc, zero-filled); keeps `ready` of
  // them at hand.
  BlockPool(size_t block_bytes, size_t ready);
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  size_t block_bytes() const { return bytes_; }
  // A ready block, or null when none is (the caller then maps its own).
  // The block is the caller's from then on, to be freed with big_free.
  void* take();
  // Blocks ready now (tests).
  size_t ready_now();
  // Waits until `ready` blocks are at hand or the pool gave up (tests).
  void wait_full();

 private:
  void fill_loop();

  const size_t bytes_;
  const size_t want_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<void*> ready_;
  bool stop_ = false;
  bool failed_ = false;  // memory could not be had: stop trying
  std::thread thread_;
};

}  // namespace qx
