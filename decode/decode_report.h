// What a decoder tells the operator besides the records: counts of what it
// dropped and why, and its messages held to once per source and interval.
#pragma once

#include <cstdint>

#include "base/dump_counters.h"
#include "base/message_limiter.h"

struct DecodeReport {
  DumpCounters* counters = nullptr;   // null: nothing is counted
  MessageLimiter* limiter = nullptr;  // null: every message is printed

  // True when this message for this source is to be printed now.
  bool allow(MessageLimiter::Kind kind, uint32_t address, uint32_t source_id = 0,
             uint32_t detail = 0) const {
    return limiter == nullptr || limiter->allow(kind, address, source_id, detail);
  }
  void count(uint64_t DumpCounters::*field, uint64_t n = 1) const {
    if (counters != nullptr) counters->*field += n;
  }
};
