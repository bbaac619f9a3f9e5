// Where the decoders hand every finished flow record: the collector (which
// reduces it by the rule set in force and stores it), or a recorder in a test.
#pragma once

#include <cstddef>

#include "base/flow_record.h"
#include "base/flow_record6.h"

struct RecordSink {
  void (*fn)(void* ctx, const FlowRecord& r);
  void* ctx;
  // Optional: n records in a row at once (the transaction table fetches
  // their slots ahead); without it they go to fn one by one. The records are
  // the receiver's to change (the reduction works on them in place).
  void (*many)(void* ctx, FlowRecord* r, size_t n) = nullptr;
  void operator()(const FlowRecord& r) const { fn(ctx, r); }
  void operator()(FlowRecord* r, size_t n) const {
    if (many != nullptr) {
      many(ctx, r, n);
      return;
    }
    for (size_t i = 0; i < n; ++i) fn(ctx, r[i]);
  }
};

// Collects a datagram's records and hands them on together, in order: when
// full, and at the latest when it goes out of scope.
class RecordBatch {
 public:
  explicit RecordBatch(RecordSink sink) : sink_(sink) {}
  ~RecordBatch() { flush(); }
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;
  void add(const FlowRecord& r) {
    if (n_ == kSize) flush();
    recs_[n_++] = r;
  }
  void flush() {
    if (n_ != 0) sink_(recs_, n_);
    n_ = 0;
  }

 private:
  static constexpr size_t kSize = 32;
  RecordSink sink_;
  size_t n_ = 0;
  FlowRecord recs_[kSize];
};

// Where the v9 decoder hands IPv6 flow records, as read (the receiver
// reduces them like the IPv4 ones); unset (fn null) when the
// collector keeps no IPv6 series, and IPv6 records then count as records of
// an ineligible template.
struct RecordSink6 {
  void (*fn)(void* ctx, const FlowRecord6& r) = nullptr;
  void* ctx = nullptr;
  explicit operator bool() const { return fn != nullptr; }
  void operator()(const FlowRecord6& r) const { fn(ctx, r); }
};
