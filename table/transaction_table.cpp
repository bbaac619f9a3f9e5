// Accumulation of flow records into transactions.
#include "table/transaction_table.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Low 32 bits of a double sum truncated toward zero, as the statistics keep it.
uint32_t low32(double v) {
  if (!std::isfinite(v)) return 0;
  double t = std::trunc(v);
  double m = std::fmod(t, 4294967296.0);
  if (m < 0) m += 4294967296.0;
  return static_cast<uint32_t>(m);
}

}  // namespace

template <class Rec>
void TransactionTableOf<Rec>::count_dropped(const Rec& P, typename Table::Outcome why) {
  stats.overflow_bytes = low32(static_cast<double>(stats.overflow_bytes) + P.bytecount);
  stats.overflow_packets = low32(static_cast<double>(stats.overflow_packets) + 1.0);
  stats.dropped_no_slot += why == Table::Outcome::Refused;
  stats.dropped_no_storage += why == Table::Outcome::NoStorage;
}

template <class Rec>
bool TransactionTableOf<Rec>::create(uint32_t size, bool populate) {
  cut_.clear();
  if (size == 0) {  // no slot: every new key is dropped and counted
    table_.release();
    return true;
  }
  if (!table_.create(size, populate)) {
    fprintf(stderr, "out of memory\n");
    return false;
  }
  return true;
}

template <class Rec>
void TransactionTableOf<Rec>::release() {
  table_.release();
  cut_.clear();
}

template <class Rec>
void TransactionTableOf<Rec>::save_hashed(const Rec& P, uint64_t h, long max_duration,
                                   TrafficCounters& c) {
  using Outcome = typename Table::Outcome;
  c.byte_count += P.bytecount;
  // One walk of the probe sequence serves both the lookup and, for a new
  // key, the insert.
  const typename Table::Result r = table_.find_or_insert(P, h);
  Rec* T = r.txn;
  if (r.outcome == Outcome::Found) {
    if (static_cast<uint32_t>(P.gmt_start - T->gmt_start) > max_duration) {
      cut_.push_back(*T);
      T->bytecount = 0;
      T->pktcount = 0;
      T->flowcount = 0;
      T->gmt_start = P.gmt_start;
    }
    T->gmt_end = P.gmt_end;
    T->bytecount += P.bytecount;
    T->pktcount += P.pktcount;
    T->flowcount += 1;
    return;
  }
  c.trans_count += 1;
  if (r.outcome == Outcome::Stored) {
    T->flowcount = 1;  // the table stored a copy of the whole record
    stats.collision_count += r.distance;
  } else {
    count_dropped(P, r.outcome);  // no free slot, or no storage for the copy
  }
}

template <class Rec>
void TransactionTableOf<Rec>::save_batch(const Rec* recs, size_t n, long max_duration,
                                  TrafficCounters& c) {
  // A software pipeline over the whole run of records: record i + kSlotAhead
  // is hashed and its home slot's line requested, record i + kTxnAhead has
  // the transaction its slot names requested, and record i is merged. The
  // misses of many records overlap all the time, instead of in one wave per
  // datagram that each merge then waits out. A key that an earlier record of
  // the window creates is simply not fetched ahead; the merge finds it.
  constexpr size_t kSlotAhead = 16;
  constexpr size_t kTxnAhead = 8;
  constexpr size_t kRing = 32;  // a power of two above kSlotAhead
  static_assert((kRing & (kRing - 1)) == 0 && kRing > kSlotAhead && kSlotAhead > kTxnAhead);
  uint64_t h[kRing];
  const size_t first = n < kSlotAhead ? n : kSlotAhead;
  for (size_t i = 0; i < first; ++i) {
    h[i] = Table::hash(recs[i]);
    table_.prefetch_slot(h[i]);
  }
  for (size_t i = 0; i < n && i < kTxnAhead; ++i) table_.prefetch_txn(h[i]);
  for (size_t i = 0; i < n; ++i) {
    if (i + kSlotAhead < n) {
      const size_t k = (i + kSlotAhead) & (kRing - 1);
      h[k] = Table::hash(recs[i + kSlotAhead]);
      table_.prefetch_slot(h[k]);
    }
    if (i + kTxnAhead < n) table_.prefetch_txn(h[(i + kTxnAhead) & (kRing - 1)]);
    save_hashed(recs[i], h[i & (kRing - 1)], max_duration, c);
  }
}

template class TransactionTableOf<FlowRecord>;
template class TransactionTableOf<FlowRecord6>;

