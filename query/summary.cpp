#include "query/summary.h"

#include <algorithm>

namespace query {

namespace {

const struct {
  const char* name;
  Field field;
} kFields[] = {{"src", Field::src},       {"dst", Field::dst},         {"sport", Field::sport},
               {"dport", Field::dport},   {"proto", Field::proto},     {"in_if", Field::in_if},
               {"out_if", Field::out_if}, {"tos", Field::tos},         {"src_as", Field::src_as},
               {"dst_as", Field::dst_as}, {"nexthop", Field::nexthop}};

double counter(const Totals& t, Order o) {
  switch (o) {
    case Order::bytes: return t.bytes;
    case Order::packets: return t.packets;
    case Order::flows: return t.flows;
    case Order::transactions: return t.transactions;
  }
  return 0;
}

}  // namespace

bool field_from_name(const std::string& name, Field* out) {
  for (const auto& f : kFields)
    if (name == f.name) {
      *out = f.field;
      return true;
    }
  return false;
}

const char* field_name(Field f) {
  for (const auto& k : kFields)
    if (k.field == f) return k.name;
  return "?";
}

bool field_is_address(Field f) {
  return f == Field::src || f == Field::dst || f == Field::nexthop;
}

bool by_from_name(const std::string& name, std::vector<Field>* sides) {
  if (name == "ip") *sides = {Field::src, Field::dst};
  else if (name == "port") *sides = {Field::sport, Field::dport};
  else if (name == "as") *sides = {Field::src_as, Field::dst_as};
  else if (name == "if") *sides = {Field::in_if, Field::out_if};
  else {
    Field f;
    if (!field_from_name(name, &f)) return false;
    *sides = {f};
  }
  return true;
}

uint32_t field_value(const Flow& f, Field field) {
  switch (field) {
    case Field::src: return f.src;
    case Field::dst: return f.dst;
    case Field::sport: return f.sport;
    case Field::dport: return f.dport;
    case Field::proto: return f.proto;
    case Field::in_if: return f.in_if;
    case Field::out_if: return f.out_if;
    case Field::tos: return f.tos;
    case Field::src_as: return f.src_as;
    case Field::dst_as: return f.dst_as;
    case Field::nexthop: return f.nexthop;
  }
  return 0;
}

size_t Summary::KeyHash::operator()(const Key& k) const {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (uint32_t v : k) h = (h ^ v) * 0xBF58476D1CE4E5B9ull, h ^= h >> 31;
  return static_cast<size_t>(h);
}

Summary::Summary(std::vector<Field> fields, bool either_side)
    : fields_(std::move(fields)), either_(either_side) {}

void Summary::add(const Flow& f) {
  Totals t{1, f.flows, f.packets, f.bytes};
  total_.add(t);
  if (either_) {
    // A flow counts once for each distinct value on either side.
    Key a{}, b{};
    a[0] = field_value(f, fields_[0]);
    b[0] = field_value(f, fields_[1]);
    groups_[a].add(t);
    if (b != a) groups_[b].add(t);
    return;
  }
  Key k{};
  for (size_t i = 0; i < fields_.size(); ++i) k[i] = field_value(f, fields_[i]);
  groups_[k].add(t);
}

void Summary::merge(const Summary& other) {
  total_.add(other.total_);
  for (const auto& [k, t] : other.groups_) groups_[k].add(t);
}

std::vector<Summary::Row> Summary::rows(Order order, size_t top) const {
  std::vector<Row> out;
  out.reserve(groups_.size());
  for (const auto& [k, t] : groups_) out.push_back(Row{k, t});
  auto better = [order](const Row& a, const Row& b) {
    double x = counter(a.totals, order), y = counter(b.totals, order);
    if (x != y) return x > y;
    return a.key < b.key;
  };
  if (top != 0 && top < out.size()) {
    std::partial_sort(out.begin(), out.begin() + static_cast<long>(top), out.end(), better);
    out.resize(top);
  } else {
    std::sort(out.begin(), out.end(), better);
  }
  return out;
}

}  // namespace query
