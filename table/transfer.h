// The flow record / stored transaction, the transaction table and the
// accumulation of flow records into transactions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "table/hashtab.h"

struct transfer_S {
  uint32_t gmt_start;
  uint32_t gmt_end;
  double bytecount;
  double pktcount;
  double flowcount;
  // the eleven key fields, in key order
  uint32_t source;
  uint32_t dest;
  uint32_t sourceport;
  uint32_t destport;
  uint32_t proto;
  uint32_t nexthop;
  uint32_t snmpin;
  uint32_t snmpout;
  uint32_t asnsrc;
  uint32_t asndst;
  uint32_t typsvc;
};
typedef transfer_S transfer_T;

// Table statistics of one interval (the statistics line's fields).
struct TableStats {
  uint32_t overflow_packets = 0;
  uint32_t overflow_bytes = 0;
  uint32_t collision_count = 0;
  uint32_t overflow_counter = 0;
  int64_t gmt_start = 0;
  // of the dropped records, those that found a free slot but no storage
  uint64_t alloc_failed = 0;
};

// Traffic counters the baseline samples: new keys and bytes since it last
// took them.
struct TrafficCounters {
  double trans_count = 0;
  double byte_count = 0;
};

ub4 trans_hash(const void* item);
int trans_compare(const void* a, const void* b);
int trans_checkvalid(const void* item);

// The transactions of one interval under a fixed slot count. Two exist in a
// running collector: the receive thread fills one while the dump writer
// empties the other, and they change places at every dump. The slot array
// and the transaction storage stay allocated from one interval to the next.
class TransactionTable {
 public:
  TransactionTable() = default;
  ~TransactionTable();
  TransactionTable(const TransactionTable&) = delete;
  TransactionTable& operator=(const TransactionTable&) = delete;

  // Sets the table up with `size` empty slots. False after printing
  // "out of memory\n" on standard error.
  bool create(uint32_t size);
  // Releases every stored transaction and the slot array.
  void release();
  uint32_t slots() const { return size_; }
  // Transactions stored (a walk over the slots; for tests and diagnostics).
  size_t stored() const;

  // Adds a flow record: merged into the transaction of its key, or stored
  // as a new one. A transaction that would come to span more than
  // max_duration seconds is cut first: a copy goes to the cut list and it
  // starts over. Counts new keys and bytes into c, and drops into stats.
  void save(const transfer_T& P, long max_duration, TrafficCounters& c);

  // Transactions cut during the interval, in the order they were cut.
  const std::vector<transfer_S>& cut() const { return cut_; }
  // Calls f on every stored transaction in slot order, then empties the
  // table and its cut list.
  template <class F>
  void drain(F&& f) {
    if (slots_ != nullptr) {
      for (ub4 i = 0; i < size_; ++i) {
        if (slots_[i] == nullptr) continue;
        f(*static_cast<const transfer_S*>(slots_[i]));
        slots_[i] = nullptr;
      }
    }
    recycle();
    cut_.clear();
  }

  TableStats stats;

  // Makes storage for new transactions unobtainable, as when memory runs out (tests).
  void fail_allocations_for_tests(bool fail) { fail_alloc_ = fail; }

 private:
  struct Chunk;
  transfer_S* new_transaction();
  void recycle();
  void count_dropped(const transfer_T& P);

  void** slots_ = nullptr;
  ub4 size_ = 0;
  std::vector<transfer_S> cut_;
  Chunk* chunks_ = nullptr;  // every chunk, in order of allocation
  Chunk* cur_ = nullptr;     // chunk being filled; null before the first
  size_t cur_used_ = 0;      // records taken from cur_
  bool fail_alloc_ = false;
};

// Longest line the result list is given, without its terminator.
constexpr size_t kLineMax = 1023;

// Formats T's transaction line into out (room for kLineMax + 1 characters)
// and returns its length. all_fields: the v9 form, which always carries the
// port, protocol, next hop, interface and AS fields.
size_t format_transaction_line(const transfer_T* T, char* out, bool all_fields);
double add_ovflw(double a, double b);
// Formats the statistics line of an interval into out (kLineMax + 1).
size_t format_stats_line(const TableStats& s, long alarm_duration, uint32_t slots,
                         unsigned memory_used, char* out);
