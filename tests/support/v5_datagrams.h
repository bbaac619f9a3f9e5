// NetFlow v5 datagrams of web traffic for benchmarks: many records over a
// chosen number of keys, so that they merge into existing transactions.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/bytes.h"

struct V5Traffic {
  uint32_t distinct = 1000;    // keys: 10.0.0.k -> 192.168.(7k), k < distinct
  uint32_t port_span = 500;    // source ports 1024 + k % port_span, to 443
  bool with_routing = false;   // interfaces 1 and 2, AS 65000 and 100; else 0
};

// count datagrams of 30 TCP records of 10 packets and 1,500 bytes each, the
// keys taken in turn.
inline std::vector<std::vector<uint8_t>> v5_datagrams(int count, const V5Traffic& t) {
  std::vector<std::vector<uint8_t>> out;
  uint32_t key = 0;
  for (int d = 0; d < count; ++d) {
    std::vector<uint8_t> b(24 + 30 * 48, 0);
    put_be(b, 0, 5, 2);
    put_be(b, 2, 30, 2);
    for (int r = 0; r < 30; ++r) {
      size_t o = 24 + 48 * static_cast<size_t>(r);
      uint32_t k = key++ % t.distinct;
      put_be(b, o + 0, 0x0A000000u | k, 4);
      put_be(b, o + 4, 0xC0A80000u | (k * 7 & 0xFFFF), 4);
      if (t.with_routing) {
        put_be(b, o + 12, 1, 2);
        put_be(b, o + 14, 2, 2);
      }
      put_be(b, o + 16, 10, 4);
      put_be(b, o + 20, 1500, 4);
      put_be(b, o + 32, 1024 + k % t.port_span, 2);
      put_be(b, o + 34, 443, 2);
      b[o + 38] = 6;
      if (t.with_routing) {
        put_be(b, o + 40, 65000, 2);
        put_be(b, o + 42, 100, 2);
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}
