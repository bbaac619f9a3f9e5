// The one place the receive thread and the dump writer meet: intervals go
// from the receive thread to the writer, emptied tables come back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "output/dump.h"

class HandOver {
 public:
  // Receive side. Queues an interval and returns how many wait (it included).
  size_t push(Interval&& iv) {
    std::lock_guard<std::mutex> g(m_);
    q_.push_back(std::move(iv));
    cv_.notify_all();
    return q_.size();
  }
  // A table the writer has emptied; waits for one when `wait`, else null
  // when none is back yet. *t6 is the IPv6 table that went with it (null
  // without the IPv6 series).
  TransactionTable* take_free(bool wait, TransactionTable6** t6 = nullptr) {
    std::unique_lock<std::mutex> g(m_);
    if (wait) cv_.wait(g, [&] { return !free_.empty(); });
    if (free_.empty()) return nullptr;
    const Pair p = free_.back();
    free_.pop_back();
    if (t6 != nullptr) *t6 = p.t6;
    return p.t;
  }
  // No interval follows; the writer ends once the queue is empty.
  void close() {
    std::lock_guard<std::mutex> g(m_);
    closed_ = true;
    cv_.notify_all();
  }

  // Writer side. False when closed and nothing is left.
  bool pop(Interval* out) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return false;
    *out = std::move(q_.front());
    q_.pop_front();
    return true;
  }
  void give_back(TransactionTable* t, TransactionTable6* t6 = nullptr) {
    std::lock_guard<std::mutex> g(m_);
    free_.push_back(Pair{t, t6});
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Interval> q_;
  // An interval's tables travel together.
  struct Pair {
    TransactionTable* t;
    TransactionTable6* t6;
  };
  std::vector<Pair> free_;
  bool closed_ = false;
};
