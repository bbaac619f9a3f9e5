// The transaction table: see flow_table.h for the layout and the probe bound.
#include "table/flow_table.h"

#include <cstdlib>
#include <cstring>

#include "base/big_memory.h"
#include "table/block_pool.h"

namespace qx {

template <class Rec>
FlowTableOf<Rec>::~FlowTableOf() { release(); }

template <class Rec>
bool FlowTableOf<Rec>::create(uint32_t slots, bool populate) {
  release();
  if (slots == 0 || slots > 0x7FFFFFFFu) return false;
  slots_ = slots;  // release() sizes the blocks by it
  slot_ = static_cast<uint64_t*>(big_alloc(static_cast<size_t>(slots) * sizeof(uint64_t)));
  chunk_room_ = (static_cast<size_t>(slots) + kChunkSize - 1) >> kChunkShift;
  chunks_ = static_cast<Rec**>(calloc(chunk_room_, sizeof(Rec*)));
  if (slot_ == nullptr || chunks_ == nullptr) {
    release();
    return false;
  }
  if (populate) memset(slot_, 0, static_cast<size_t>(slots) * sizeof(uint64_t));
  limit_ = slots <= kWholeTable ? slots : kMaxProbe;
  group_ = slots <= kWholeTable ? slots : kGroup;
  return true;
}

template <class Rec>
void FlowTableOf<Rec>::release() {
  for (size_t i = 0; i < chunk_count_; ++i) big_free(chunks_[i], chunk_bytes());
  free(chunks_);
  big_free(slot_, static_cast<size_t>(slots_) * sizeof(uint64_t));
  slot_ = nullptr;
  chunks_ = nullptr;
  slots_ = limit_ = group_ = 0;
  used_ = chunk_count_ = chunk_room_ = 0;
}

template <class Rec>
Rec* FlowTableOf<Rec>::new_txn() {
  const size_t c = used_ >> kChunkShift;
  if (c >= chunk_count_) {
    if (fail_alloc_ || c >= chunk_room_) return nullptr;
    void* block = pool_ != nullptr && pool_->block_bytes() == chunk_bytes() ? pool_->take() : nullptr;
    if (block == nullptr) block = big_alloc(chunk_bytes());
    Rec* mem = static_cast<Rec*>(block);
    if (mem == nullptr) return nullptr;
    chunks_[chunk_count_++] = mem;
  }
  return at(static_cast<uint32_t>(used_++));
}

template <class Rec>
void FlowTableOf<Rec>::prefetch_txn(uint64_t h) const {
  if (slot_ == nullptr) return;
  const uint32_t t = tag(h);
  uint32_t pos = home(h);
  // The slots of one line or so: a key that is stored sits this near its
  // home nearly always.
  for (uint32_t d = 0; d < 4 && d < group_; ++d) {
    const uint64_t s = slot_[pos];
    if (s == 0) return;
    if (static_cast<uint32_t>(s >> 32) == t) {
      // A transaction may straddle two lines: both are read by the merge.
      const char* x = reinterpret_cast<const char*>(at(static_cast<uint32_t>(s) - 1));
      __builtin_prefetch(x);
      __builtin_prefetch(x + sizeof(Rec) - 1);
      return;
    }
    if (++pos == slots_) pos = 0;
  }
}

// Walks the key's probe sequence: groups of kGroup consecutive slots, the
// j-th starting kGroup * j * (j + 1) / 2 slots after the home slot (a table
// of at most kWholeTable slots is one group of all its slots, walked from the
// home slot). Stops at the first empty slot or at the slot of the key.
// Returns the slot's position and sets *d to the occupied slots passed over;
// returns slots_ when kMaxProbe slots were visited without either.
template <class Rec>
template <class Match>
inline uint32_t FlowTableOf<Rec>::walk(uint64_t h, Match&& match, uint64_t* word, uint32_t* d) {
  const uint64_t t = static_cast<uint64_t>(tag(h)) << 32;
  const uint32_t start = home(h);
  uint32_t pos = start;
  uint32_t visited = 0;
  for (uint32_t j = 0;; ++j) {
    const uint32_t end = visited + group_;
    for (; visited < end; ++visited) {
      const uint64_t s = slot_[pos];
      if (s == 0 || ((s & 0xFFFFFFFF00000000ull) == t && match(*at(static_cast<uint32_t>(s) - 1)))) {
        probes_ += visited + 1;
        *word = s;
        *d = visited;
        return pos;
      }
      if (++pos == slots_) pos = 0;
    }
    if (visited >= limit_) break;
    // Next group; start loading the one after it while this one is read.
    pos = static_cast<uint32_t>((start + static_cast<uint64_t>(kGroup) * (j + 1) * (j + 2) / 2) % slots_);
    const uint32_t ahead = static_cast<uint32_t>(
        (start + static_cast<uint64_t>(kGroup) * (j + 2) * (j + 3) / 2) % slots_);
    __builtin_prefetch(&slot_[ahead]);
  }
  probes_ += visited;
  *d = visited;
  return slots_;
}

template <class Rec>
typename FlowTableOf<Rec>::Result FlowTableOf<Rec>::find_or_insert_walk(const Rec& r, uint64_t h) {
  uint64_t s = 0;
  uint32_t d = 0;
  const uint32_t pos = walk(h, [&](const Rec& x) { return same_key(x, r); }, &s, &d);
  if (pos == slots_) return {nullptr, d, Outcome::Refused};
  if (s != 0) return {at(static_cast<uint32_t>(s) - 1), d, Outcome::Found};
  Rec* n = new_txn();
  if (n == nullptr) return {nullptr, d, Outcome::NoStorage};
  *n = r;
  // used_ is now the new transaction's index + 1
  slot_[pos] = static_cast<uint64_t>(tag(h)) << 32 | static_cast<uint64_t>(used_);
  return {n, d, Outcome::Stored};
}

template <class Rec>
Rec* FlowTableOf<Rec>::find(const Rec& r, uint64_t h) {
  uint64_t s = 0;
  uint32_t d = 0;
  const uint32_t pos = walk(h, [&](const Rec& x) { return same_key(x, r); }, &s, &d);
  return pos == slots_ || s == 0 ? nullptr : at(static_cast<uint32_t>(s) - 1);
}

template <class Rec>
void FlowTableOf<Rec>::clear() {
  if (slot_ != nullptr && used_ != 0) memset(slot_, 0, static_cast<size_t>(slots_) * sizeof(uint64_t));
  used_ = 0;
}

template class FlowTableOf<FlowRecord>;
template class FlowTableOf<FlowRecord6>;

}  // namespace qx
