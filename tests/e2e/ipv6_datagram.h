// NetFlow v9 datagrams with IPv6 records, IPv4 records or both under one
// template (told apart by field 60), and the reading of .v6 lines, for the
// IPv6 series' end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/addr6.h"

namespace e2e6 {

using Bytes = std::vector<uint8_t>;

inline void put(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put6(Bytes& b, const char* text) {
  qx::Addr6 a;
  EXPECT_TRUE(qx::Addr6::parse(text, &a)) << text;
  b.insert(b.end(), a.b, a.b + 16);
}

struct Rec {
  int family;  // 4 or 6
  uint32_t v4src, v4dst;
  std::string v6src, v6dst;
  uint16_t sport, dport;
  uint32_t bytes;
  uint8_t proto = 17;
};

// Template fields per kind: 4 = IPv4 only, 6 = IPv6 only, 46 = both with 60.
inline std::vector<std::pair<int, int>> layout(int kind) {
  std::vector<std::pair<int, int>> f;
  if (kind == 46) f.push_back({60, 1});
  if (kind != 6) f.insert(f.end(), {{8, 4}, {12, 4}});
  if (kind != 4) f.insert(f.end(), {{27, 16}, {28, 16}});
  f.insert(f.end(), {{7, 2}, {11, 2}, {4, 1}, {5, 1}, {1, 4}, {2, 4}, {10, 2}, {14, 2}});
  return f;
}

// One datagram: the kind's template (id 256 + kind), then its records.
inline Bytes datagram(int kind, const std::vector<Rec>& recs, uint32_t seq) {
  const uint16_t id = static_cast<uint16_t>(256 + kind);
  const auto f = layout(kind);
  Bytes t;
  put(t, 0, 2);
  put(t, 4 + 4 + 4 * f.size(), 2);
  put(t, id, 2);
  put(t, f.size(), 2);
  for (auto [type, len] : f) {
    put(t, type, 2);
    put(t, len, 2);
  }
  Bytes d;
  for (const Rec& r : recs) {
    for (auto [type, len] : f) {
      switch (type) {
        case 60: put(d, r.family, 1); break;
        case 8: put(d, r.family == 4 ? r.v4src : 0, 4); break;
        case 12: put(d, r.family == 4 ? r.v4dst : 0, 4); break;
        case 27: put6(d, r.family == 6 ? r.v6src.c_str() : "::"); break;
        case 28: put6(d, r.family == 6 ? r.v6dst.c_str() : "::"); break;
        case 7: put(d, r.sport, 2); break;
        case 11: put(d, r.dport, 2); break;
        case 4: put(d, r.proto, 1); break;
        case 1: put(d, r.bytes, 4); break;
        case 2: put(d, 1, 4); break;
        default: put(d, 0, len); break;
      }
    }
  }
  Bytes b;
  put(b, 9, 2);
  put(b, recs.size() + 1, 2);
  put(b, 1000, 4);
  put(b, 1270000140, 4);
  put(b, seq, 4);
  put(b, 0, 4);
  b.insert(b.end(), t.begin(), t.end());
  put(b, id, 2);
  put(b, 4 + d.size(), 2);
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

// A dump line's fields by tag ("TI", "S6", ...).
inline std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> f;
  std::stringstream ss(line);
  for (std::string part; std::getline(ss, part, '|');)
    if (part.size() >= 2) f[part.substr(0, 2)] = part.substr(2);
  return f;
}

// An address cut to a prefix length, as a .v6 line writes it.
inline std::string hex32(const char* addr, unsigned cut) {
  qx::Addr6 a;
  EXPECT_TRUE(qx::Addr6::parse(addr, &a)) << addr;
  char buf[33] = {};
  a.cut(cut).hex32(buf);
  return buf;
}

}  // namespace e2e6
