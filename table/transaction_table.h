// The flow record / stored transaction, the transaction table and the
// accumulation of flow records into transactions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "table/flow_table.h"
#include "base/flow_record.h"
#include "base/flow_record6.h"


// Table statistics of one interval (the statistics line's fields).
struct TableStats {
  uint32_t overflow_packets = 0;
  uint32_t overflow_bytes = 0;
  uint32_t collision_count = 0;
  uint32_t overflow_counter = 0;
  int64_t gmt_start = 0;
  // The dropped records by cause, for the operator's counters: no free slot
  // near the key's home, no storage for a new transaction.
  uint64_t dropped_no_slot = 0;
  uint64_t dropped_no_storage = 0;
};

// Traffic counters the baseline samples: new keys and bytes since it last
// took them.
struct TrafficCounters {
  double trans_count = 0;
  double byte_count = 0;
};

// The transactions of one interval under a fixed slot count. Two exist in a
// running collector: the receive thread fills one while the dump writer
// empties the other, and they change places at every dump. The slot array
// and the transaction storage stay allocated from one interval to the next.
// The slots are a qx::FlowTableOf: a new key that finds no free slot within
// its bounded probe sequence is dropped and counted as in a full table. One
// class serves the IPv4 records and the IPv6 ones (FlowRecord6).
template <class Rec>
class TransactionTableOf {
 public:
  using Table = qx::FlowTableOf<Rec>;
  TransactionTableOf() = default;
  TransactionTableOf(const TransactionTableOf&) = delete;
  TransactionTableOf& operator=(const TransactionTableOf&) = delete;

  // Sets the table up with `size` empty slots, backed by memory at once
  // with `populate`. False after printing "out of memory\n" on standard
  // error.
  bool create(uint32_t size, bool populate = false);
  // Storage for new transactions is taken from `pool` first.
  void use_block_pool(qx::BlockPool* pool) { table_.use_block_pool(pool); }
  // Releases every stored transaction and the slot array.
  void release();
  uint32_t slots() const { return table_.slot_count(); }
  // Transactions stored.
  size_t stored() const { return table_.size(); }

  // Adds a flow record: merged into the transaction of its key, or stored
  // as a new one. A transaction that would come to span more than
  // max_duration seconds is cut first: a copy goes to the cut list and it
  // starts over. Counts new keys and bytes into c, and drops into stats.
  void save(const Rec& P, long max_duration, TrafficCounters& c) {
    save_hashed(P, Table::hash(P), max_duration, c);
  }
  // save() for n records in a row (a datagram's, or a whole receive
  // batch's), in order, their slots and transactions fetched ahead of the
  // merges.
  void save_batch(const Rec* recs, size_t n, long max_duration, TrafficCounters& c);

  // Transactions cut during the interval, in the order they were cut.
  const std::vector<Rec>& cut() const { return cut_; }
  // Calls f on every stored transaction (in the order they were made), then
  // empties the table and its cut list.
  template <class F>
  void drain(F&& f) {
    table_.for_each(f);
    table_.clear();
    cut_.clear();
  }

  TableStats stats;

  // Makes storage for new transactions unobtainable, as when memory runs out (tests).
  void fail_allocations_for_tests(bool fail) { table_.fail_allocations_for_tests(fail); }

 private:
  void save_hashed(const Rec& P, uint64_t h, long max_duration, TrafficCounters& c);
  void count_dropped(const Rec& P, typename Table::Outcome why);

  Table table_;
  std::vector<Rec> cut_;
};

using TransactionTable = TransactionTableOf<FlowRecord>;
using TransactionTable6 = TransactionTableOf<FlowRecord6>;
extern template class TransactionTableOf<FlowRecord>;
extern template class TransactionTableOf<FlowRecord6>;
