// Summaries over transactions: group by fields and sum the counters, or
// rank one field (top N). Partial summaries from several threads combine
// into the same result as one pass over all files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/flow.h"

namespace query {

enum class Field { src, dst, sport, dport, proto, in_if, out_if, tos, src_as, dst_as, nexthop };

// Parses a field name ("src", "dport", ...). False when unknown.
bool field_from_name(const std::string& name, Field* out);
const char* field_name(Field f);
bool field_is_address(Field f);

// --by names: one field, or two fields of which either side counts (ip:
// src and dst; port; as; if).
bool by_from_name(const std::string& name, std::vector<Field>* sides);

struct Totals {
  double transactions = 0, flows = 0, packets = 0, bytes = 0;
  void add(const Totals& o) {
    transactions += o.transactions;
    flows += o.flows;
    packets += o.packets;
    bytes += o.bytes;
  }
};

enum class Order { bytes, packets, flows, transactions };

class Summary {
 public:
  static constexpr size_t kMaxFields = 12;
  using Key = std::array<uint32_t, kMaxFields>;

  // Grouped by all of fields (aggregate), or with sides.size() == 2 by
  // either side as one column (top by ip, port, as, if).
  Summary(std::vector<Field> fields, bool either_side);
  void add(const Flow& f);
  void merge(const Summary& other);

  struct Row {
    Key key;
    Totals totals;
  };
  // Rows ranked by the order counter (largest first, ties by key); top 0
  // means all.
  std::vector<Row> rows(Order order, size_t top) const;
  const std::vector<Field>& fields() const { return fields_; }
  bool either_side() const { return either_; }
  const Totals& total() const { return total_; }

 private:
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  std::vector<Field> fields_;
  bool either_;
  std::unordered_map<Key, Totals, KeyHash> groups_;
  Totals total_;
};

uint32_t field_value(const Flow& f, Field field);

}  // namespace query
