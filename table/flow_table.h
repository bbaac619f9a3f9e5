// The transaction table: a fixed number of slots, chosen at start-up, that
// maps the eleven key fields of a flow record to the one transaction that
// accumulates every record with that key during an interval.
//
// Layout. The slot array holds one 8-byte word per slot: a 32-bit tag (the
// upper half of the key's 64-bit hash) and the 1-based index of the
// transaction. Transactions, keys included, live in a dense store of
// fixed-size chunks, in the order they were made. A probe reads only the slot
// word; the transaction is read once its tag matches, which for a key that is
// not stored happens with odds of about one in four billion per probe. So a
// lookup costs one slot-array line and, when the key is there, one
// transaction line, both of which the batch calls below fetch ahead.
//
// Probing starts at the key's home slot (the hash mapped onto the slot count
// by a multiply instead of a modulo) and reads groups of kGroup consecutive
// slots, one cache line or two; the j-th group begins kGroup * j * (j + 1) / 2
// slots after the home slot, wrapping from the last slot to the first. The
// jumps keep a crowded stretch of the table from growing into everybody's
// probe sequence, as it does with plain linear probing. Nothing is deleted
// during an interval, so a lookup ends at the first empty slot.
//
// Bounded cost. A lookup or an insert visits at most kMaxProbe slots (all
// slots of a table of at most kWholeTable), however
// full the table is. A new key that finds no empty slot within them is
// refused exactly as when every slot is taken (the caller drops and counts
// it). A table of at most kWholeTable slots is probed as one group from the
// home slot over all its slots, so it refuses a key only when it is full; a
// larger one may refuse some new keys once it is nearly full (see kMaxProbe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/flow_record.h"
#include "base/flow_record6.h"

namespace qx {

class BlockPool;

// Where a record type's key lies: kWords 32-bit words from kOffset, and the
// hash of those words. The IPv4 table keeps its eleven-word hash unchanged;
// the IPv6 record's twenty words fold into the same mixing.
template <class Rec>
struct FlowKey;

namespace flow_hash {
// 64 x 64 -> 128-bit multiply folded back to 64 bits: every input bit
// reaches every output bit in one multiply.
inline uint64_t fold_mul(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline uint64_t pair(const uint32_t* w) {
  return static_cast<uint64_t>(w[0]) | static_cast<uint64_t>(w[1]) << 32;
}
constexpr uint64_t kK0 = 0xa0761d6478bd642full;
constexpr uint64_t kK1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kK2 = 0x8ebc6af09c88c6e3ull;
constexpr uint64_t kK3 = 0x589965cc75374cc3ull;
constexpr uint64_t kK4 = 0x1d8e4e27c47d124full;
constexpr uint64_t kK5 = 0x9e3779b97f4a7c15ull;
// Three independent multiplies over the five word pairs and the last
// word, then one more to mix them: about a dozen cycles, inlined.
inline uint64_t words11(const uint32_t* w) {
  const uint64_t a = fold_mul(pair(w + 0) ^ kK0, pair(w + 2) ^ kK1);
  const uint64_t b = fold_mul(pair(w + 4) ^ kK2, pair(w + 6) ^ kK3);
  const uint64_t c = fold_mul(pair(w + 8) ^ kK4, static_cast<uint64_t>(w[10]) ^ kK5);
  return fold_mul(a ^ kK1 ^ c, b ^ kK2 ^ (c << 29 | c >> 35));
}
// The IPv6 key: the three addresses fold into one word pair each first.
inline uint64_t words20(const uint32_t* w) {
  const uint64_t s = fold_mul(pair(w + 0) ^ kK3, pair(w + 2) ^ kK4);
  const uint64_t d = fold_mul(pair(w + 4) ^ kK5, pair(w + 6) ^ kK0);
  const uint64_t n = fold_mul(pair(w + 8) ^ kK1, pair(w + 10) ^ kK2);
  const uint32_t m[11] = {static_cast<uint32_t>(s), static_cast<uint32_t>(s >> 32),
                          static_cast<uint32_t>(d), static_cast<uint32_t>(d >> 32),
                          static_cast<uint32_t>(n), static_cast<uint32_t>(n >> 32),
                          w[12] ^ w[17], w[13] ^ w[18], w[14] ^ (w[19] << 8), w[15], w[16]};
  return words11(m);
}
}  // namespace flow_hash

template <>
struct FlowKey<FlowRecord> {
  static constexpr size_t kOffset = offsetof(FlowRecord, source);
  static constexpr size_t kWords = 11;
  static uint64_t hash(const uint32_t* w) { return flow_hash::words11(w); }
};
template <>
struct FlowKey<FlowRecord6> {
  static constexpr size_t kOffset = offsetof(FlowRecord6, source);
  static constexpr size_t kWords = 20;
  static uint64_t hash(const uint32_t* w) { return flow_hash::words20(w); }
};

template <class Rec>
class FlowTableOf {
 public:
  // Longest probe sequence: 64 groups of 8 slots. Filled with random keys,
  // a table of 1,000,003 slots refused no new key below 95 % occupancy,
  // 1.6 % of them between 95 and 99 %, and most beyond that (tested in
  // flow_table_test). In exchange a new key costs at most 512 slot reads,
  // about a microsecond, not a walk over every slot of a full table.
  static constexpr uint32_t kMaxProbe = 512;
  static constexpr uint32_t kGroup = 8;
  // Small tables are walked whole: at most 4,096 slot reads (32 KiB in
  // address order), and no key refused before every slot is taken (an
  // operator who sizes a table small counts on every slot).
  static constexpr uint32_t kWholeTable = 4096;
  // Transactions are stored in chunks of 131,072: 10 MiB, five whole huge
  // pages. Storage is only sought when a chunk is full.
  static constexpr uint32_t kChunkShift = 17;
  static constexpr uint32_t kChunkSize = 1u << kChunkShift;

  // Refused: no empty slot within the bound. NoStorage: a slot, but no
  // memory for the transaction. Both drop the record.
  enum class Outcome : uint8_t { Found, Stored, Refused, NoStorage };
  struct Result {
    Rec* txn;    // the key's transaction; null when dropped
    uint32_t distance;  // occupied slots passed over before the key's slot
    Outcome outcome;
  };

  FlowTableOf() = default;
  ~FlowTableOf();
  FlowTableOf(const FlowTableOf&) = delete;
  FlowTableOf& operator=(const FlowTableOf&) = delete;

  // Makes `slots` empty slots (1 .. 2^31 - 1). False when the slot array
  // cannot be had; the table then has no slots and refuses every key.
  // `populate` backs the whole slot array with memory at once, so that no
  // lookup waits for a page to be made.
  bool create(uint32_t slots, bool populate = false);
  // Where storage for new transactions comes from first (null: mapped by
  // the table itself). The pool's blocks must be chunk_bytes_for(slots).
  void use_block_pool(BlockPool* pool) { pool_ = pool; }
  // Bytes of one block of transaction storage in a table of `slots`.
  static size_t chunk_bytes_for(uint32_t slots) {
    return (slots < kChunkSize ? slots : kChunkSize) * sizeof(Rec);
  }
  // Gives back every slot and transaction.
  void release();

  uint32_t slot_count() const { return slots_; }
  size_t size() const { return used_; }
  // Slots visited by every lookup and insert since creation (tests, benchmarks).
  uint64_t probes() const { return probes_; }

  // Hash of a record's key fields.
  static uint64_t hash(const Rec& r) {
    uint32_t w[kKeyWords];
    memcpy(w, reinterpret_cast<const char*>(&r) + kKeyOffset, sizeof w);
    return FlowKey<Rec>::hash(w);
  }
  static uint64_t hash_words(const uint32_t* w) { return FlowKey<Rec>::hash(w); }

  // First step of a batch: starts loading the home slot's line.
  void prefetch_slot(uint64_t h) const {
    if (slot_ != nullptr) __builtin_prefetch(&slot_[home(h)]);
  }
  // Second step, once the slot line has arrived: starts loading the
  // transaction whose tag matches near the key's home slot, if any.
  void prefetch_txn(uint64_t h) const;

  // Looks the record's key up and, when it is new, stores a copy of the
  // whole record as its transaction (the caller sets its counters).
  Result find_or_insert(const Rec& r, uint64_t h) {
    // The usual case, a stored key in its home slot, without a call.
    if (slots_ != 0) {
      const uint64_t s = slot_[home(h)];
      if (s != 0 && static_cast<uint32_t>(s >> 32) == tag(h)) {
        Rec* x = at(static_cast<uint32_t>(s) - 1);
        if (same_key(*x, r)) {
          ++probes_;
          return {x, 0, Outcome::Found};
        }
      }
    }
    return find_or_insert_walk(r, h);
  }
  Result find_or_insert(const Rec& r) { return find_or_insert(r, hash(r)); }
  // Lookup only.
  Rec* find(const Rec& r, uint64_t h);

  // Visits every transaction in the order they were made.
  template <class F>
  void for_each(F&& f) {
    for (size_t i = 0; i < used_; ++i) f(*at(static_cast<uint32_t>(i)));
  }
  // Empties the table; the transaction storage is kept for the next interval.
  void clear();

  // Storage for new transactions becomes unobtainable, as when memory runs
  // out (tests).
  void fail_allocations_for_tests(bool fail) { fail_alloc_ = fail; }

 private:
  static constexpr size_t kKeyOffset = FlowKey<Rec>::kOffset;
  static constexpr size_t kKeyWords = FlowKey<Rec>::kWords;

  uint32_t home(uint64_t h) const {
    return static_cast<uint32_t>((static_cast<uint64_t>(static_cast<uint32_t>(h)) * slots_) >> 32);
  }
  static uint32_t tag(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
  Rec* at(uint32_t i) const { return chunks_[i >> kChunkShift] + (i & (kChunkSize - 1)); }
  static bool same_key(const Rec& a, const Rec& b) {
    return memcmp(reinterpret_cast<const char*>(&a) + kKeyOffset,
                  reinterpret_cast<const char*>(&b) + kKeyOffset, kKeyWords * sizeof(uint32_t)) == 0;
  }
  Rec* new_txn();
  // A table smaller than one chunk gets a chunk of its own size.
  size_t chunk_bytes() const { return chunk_bytes_for(slots_); }
  Result find_or_insert_walk(const Rec& r, uint64_t h);
  template <class Match>
  uint32_t walk(uint64_t h, Match&& match, uint64_t* word, uint32_t* d);

  uint64_t* slot_ = nullptr;     // (tag << 32) | (index + 1); 0 = empty
  uint32_t slots_ = 0;
  uint32_t limit_ = 0;           // probes per operation: all slots of a small table, else kMaxProbe
  uint32_t group_ = 0;           // slots per probe group: kGroup, or all of a small table
  size_t used_ = 0;              // transactions made this interval
  Rec** chunks_ = nullptr;
  size_t chunk_count_ = 0;       // chunks allocated (kept across intervals)
  size_t chunk_room_ = 0;        // entries of chunks_
  uint64_t probes_ = 0;
  BlockPool* pool_ = nullptr;
  bool fail_alloc_ = false;
};

// The IPv4 transaction table, and the IPv6 one beside it.
using FlowTable = FlowTableOf<FlowRecord>;
using FlowTable6 = FlowTableOf<FlowRecord6>;
extern template class FlowTableOf<FlowRecord>;
extern template class FlowTableOf<FlowRecord6>;

}  // namespace qx
