/*
 * Keeps up to want_ zero-filled blocks, mapped ahead by a helper thread running fill_loop; take
 * hands one out under the mutex and wakes the filler to replace it. The filler stops for good on
 * the first failed allocation, or when the destructor sets stop_, joins it and frees the blocks
 * never taken.
 */
#include "table/block_pool.h"

#include <cstring>

#include "base/helper_thread.h"
#include "base/big_memory.h"

namespace qx {

BlockPool::BlockPool(size_t block_bytes, size_t ready) : bytes_(block_bytes), want_(ready) {
  thread_ = start_helper_thread([this] { fill_loop(); });
}

BlockPool::~BlockPool() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  for (void* p : ready_) big_free(p, bytes_);
}

void* BlockPool::take() {
  void* p = nullptr;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!ready_.empty()) {
      p = ready_.back();
      ready_.pop_back();
    }
  }
  cv_.notify_all();
  return p;
}

size_t BlockPool::ready_now() {
  std::lock_guard<std::mutex> g(m_);
  return ready_.size();
}

void BlockPool::wait_full() {
  std::unique_lock<std::mutex> g(m_);
  cv_.wait(g, [&] { return ready_.size() >= want_ || failed_ || stop_; });
}

void BlockPool::fill_loop() {
  become_helper_thread("qx-memory");
  std::unique_lock<std::mutex> g(m_);
  for (;;) {
    cv_.wait(g, [&] { return stop_ || ready_.size() < want_; });
    if (stop_) return;
    // The mutex is released while a block is mapped and touched, so take never waits for that.
    g.unlock();
    void* p = big_alloc(bytes_);
    // Writing the zeros the block already holds makes the system back it
    // now, here, instead of on the receive thread's first store.
    if (p != nullptr) memset(p, 0, bytes_);
    g.lock();
    if (p == nullptr) {
      failed_ = true;
      cv_.notify_all();
      return;
    }
    ready_.push_back(p);
    cv_.notify_all();
  }
}

}  // namespace qx
