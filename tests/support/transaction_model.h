// A plain model of accumulating transactions under a fixed number of slots:
// a hash map keyed by the eleven key fields that refuses a new key once it
// holds `slots` keys, as a table that may probe every slot does. Tests check
// the transaction table against it; the table benchmark measures it beside.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "base/flow_record.h"

namespace qxtest {

using TransactionKey = std::array<uint32_t, 11>;

inline TransactionKey transaction_key(const FlowRecord& r) {
  return {r.source, r.dest,   r.sourceport, r.destport, r.proto, r.nexthop,
          r.snmpin, r.snmpout, r.asnsrc,    r.asndst,   r.typsvc};
}

struct TransactionKeyHash {
  size_t operator()(const TransactionKey& k) const {
    uint64_t h = 0;
    for (uint32_t w : k) h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

class TransactionModel {
 public:
  explicit TransactionModel(size_t slots) : slots_(slots) { map_.reserve(slots); }

  struct Result {
    FlowRecord* txn = nullptr;  // null: a new key, and no slot left
    bool stored = false;        // the key is new: txn is a copy of the record
  };
  Result find_or_insert(const FlowRecord& r) {
    const TransactionKey k = transaction_key(r);
    if (auto it = map_.find(k); it != map_.end()) return {&it->second, false};
    if (map_.size() >= slots_) return {};
    return {&map_.emplace(k, r).first->second, true};
  }
  size_t size() const { return map_.size(); }
  template <class Fn>
  void for_each(Fn fn) const {
    for (const auto& kv : map_) fn(kv.second);
  }

 private:
  size_t slots_;
  std::unordered_map<TransactionKey, FlowRecord, TransactionKeyHash> map_;
};

}  // namespace qxtest
