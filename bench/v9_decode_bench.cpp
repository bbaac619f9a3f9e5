// Throughput of the v9 decoder: records per second through nf_v9_decode,
// with the record sink a no-op (decoding alone) and with the real
// save_packet into the transaction table (steady state: every key already
// has its transaction); the same records as IPFIX messages, and a layout
// with a variable-length field, which IPFIX decodes record by record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tests/support/decode_with_rules.h"
#include "base/settings.h"
#include "decode/exporter_stats.h"
#include "decode/v9.h"
#include "base/record_sink.h"
#include "table/transaction_table.h"

#include "rules/rule_set.h"

// The rule set in force for the code under test.
static RuleSet g_rs;

namespace {

using Bytes = std::vector<uint8_t>;
using Layout = std::vector<std::pair<uint16_t, uint16_t>>;

// A common router layout: 45-byte records.
const Layout kStd = {{8, 4},  {12, 4}, {15, 4}, {10, 2}, {14, 2}, {2, 4},
                     {1, 4},  {22, 4}, {21, 4}, {7, 2},  {11, 2}, {6, 1},
                     {4, 1},  {5, 1},  {16, 2}, {17, 2}, {9, 1},  {13, 1}};
// The same with 8-byte counters, 53 bytes.
const Layout kWide = {{8, 4},  {12, 4}, {15, 4}, {10, 2}, {14, 2}, {2, 8},
                      {1, 8},  {22, 4}, {21, 4}, {7, 2},  {11, 2}, {6, 1},
                      {4, 1},  {5, 1},  {16, 2}, {17, 2}, {9, 1},  {13, 1}};

void put(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// IPFIX's variable length (an interface name) before the 45-byte layout.
constexpr uint16_t kVar = 65535;

Bytes header(uint32_t seq, uint32_t sid, bool ipfix) {
  Bytes b;
  if (ipfix) {
    put(b, 10, 2);
    put(b, 0, 2);  // message length, set by finish()
    put(b, 0, 4);
    put(b, seq, 4);
    put(b, sid, 4);
    return b;
  }
  put(b, 9, 2);
  put(b, 30, 2);
  put(b, 0, 4);
  put(b, 0, 4);
  put(b, seq, 4);
  put(b, sid, 4);
  return b;
}

Bytes finish(Bytes b, bool ipfix) {
  if (ipfix) {
    b[2] = static_cast<uint8_t>(b.size() >> 8);
    b[3] = static_cast<uint8_t>(b.size());
  }
  return b;
}

Bytes template_datagram(const Layout& l, uint32_t sid, bool ipfix) {
  Bytes b = header(1, sid, ipfix);
  put(b, ipfix ? 2 : 0, 2);
  put(b, 8 + 4 * l.size(), 2);
  put(b, 256, 2);
  put(b, l.size(), 2);
  for (auto [t, n] : l) {
    put(b, t, 2);
    put(b, n, 2);
  }
  return finish(b, ipfix);
}

// As many records as fit in 1500 bytes; keys differ by datagram and record.
// A variable-length field carries 6 bytes in the short length form.
Bytes data_datagram(const Layout& l, uint32_t sid, uint32_t seq, uint32_t keyBase, int* nrec,
                    bool ipfix) {
  size_t recLen = 0;
  for (auto [t, n] : l) recLen += n == kVar ? 7 : n;
  const int n = static_cast<int>((1500 - 24) / recLen);
  Bytes b = header(seq, sid, ipfix);
  put(b, 256, 2);
  put(b, 4 + n * recLen, 2);
  for (int r = 0; r < n; ++r) {
    const uint32_t k = keyBase + static_cast<uint32_t>(r);
    for (auto [t, len] : l) {
      if (len == kVar) {
        b.insert(b.end(), {6, 'e', 't', 'h', '0', '.', '1'});
        continue;
      }
      uint64_t v = 0;
      switch (t) {
        case 8: v = 0x0A000000 | k; break;
        case 12: v = 0xC0A80000 | (k & 0xFFFF); break;
        case 7: v = 1024 + (k % 30000); break;
        case 11: v = 443; break;
        case 4: v = 6; break;
        case 1: v = 1500; break;
        case 2: v = 3; break;
        default: v = 0;
      }
      put(b, v, len);
    }
  }
  *nrec = n;
  return finish(b, ipfix);
}

void noop(void*, const transfer_T&) {}
V9State g_v9;
// Where the decoded records go: nowhere, or a table.
RecordSink g_sink{noop, nullptr};

struct Setup {
  std::vector<Bytes> datagrams;
  std::vector<int> records;  // records in each datagram
};

// `exporters` exporters behind two addresses, each with its template cached,
// and `perExporter` data datagrams each.
Setup prepare(const Layout& l, int exporters, int perExporter, bool ipfix = false) {
  v9_tables_create(g_v9);
  export_stats_create(g_v9.stats);
  Setup s;
  for (int e = 0; e < exporters; ++e) {
    Bytes t = template_datagram(l, static_cast<uint32_t>(e), ipfix);
    nf_v9_decode(g_v9, t.data(), t.size(), 0x7F000001 + (e & 1), g_rs, g_sink);
  }
  uint32_t key = 0;
  for (int d = 0; d < perExporter; ++d)
    for (int e = 0; e < exporters; ++e) {
      int n = 0;
      s.datagrams.push_back(data_datagram(l, static_cast<uint32_t>(e), 2 + d, key, &n, ipfix));
      key += static_cast<uint32_t>(n);
      s.records.push_back(n);
    }
  return s;
}

void run(benchmark::State& state, const Setup& s, int exporters) {
  size_t i = 0;
  int64_t records = 0;
  for (auto _ : state) {
    const Bytes& d = s.datagrams[i];
    nf_v9_decode(g_v9, d.data(), d.size(), 0x7F000001 + ((i % exporters) & 1), g_rs, g_sink);
    records += s.records[i];
    if (++i == s.datagrams.size()) i = 0;
  }
  state.SetItemsProcessed(records);
}

void BM_DecodeNoopSink(benchmark::State& state) {
  const Layout& l = state.range(0) ? kWide : kStd;
  const int exporters = static_cast<int>(state.range(1));
  Setup s = prepare(l, exporters, 64 / exporters + 1);
  g_sink = RecordSink{noop, nullptr};
  run(state, s, exporters);
}
BENCHMARK(BM_DecodeNoopSink)->ArgNames({"wide", "exporters"})->Args({0, 1})->Args({1, 1})->Args({0, 64});

// The same records as IPFIX messages (layout 0: 45 bytes, 1: 53 bytes with
// 8-byte counters, 2: the 45 bytes after a variable-length field).
void BM_DecodeIpfixNoopSink(benchmark::State& state) {
  static const Layout kVarStd = [] {
    Layout l = {{82, kVar}};
    l.insert(l.end(), kStd.begin(), kStd.end());
    return l;
  }();
  const Layout& l = state.range(0) == 0 ? kStd : state.range(0) == 1 ? kWide : kVarStd;
  const int exporters = static_cast<int>(state.range(1));
  Setup s = prepare(l, exporters, 64 / exporters + 1, true);
  g_sink = RecordSink{noop, nullptr};
  run(state, s, exporters);
}
BENCHMARK(BM_DecodeIpfixNoopSink)
    ->ArgNames({"layout", "exporters"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 64});

void BM_DecodeSavePacket(benchmark::State& state) {
  const int exporters = static_cast<int>(state.range(0));
  TransactionTable table;
  TrafficCounters counters;
  table.create(1 << 18);
  // steady state: no transaction outgrows its duration
  auto to_table = [&](const transfer_T& r) { table.save(r, 1L << 30, counters); };
  Setup s = prepare(kStd, exporters, 64 / exporters + 1);
  g_sink = make_sink(to_table);
  // first pass creates the transactions
  for (size_t i = 0; i < s.datagrams.size(); ++i)
    nf_v9_decode(g_v9, s.datagrams[i].data(), s.datagrams[i].size(), 0x7F000001 + ((i % exporters) & 1), g_rs, g_sink);
  run(state, s, exporters);
  g_sink = RecordSink{noop, nullptr};
}
BENCHMARK(BM_DecodeSavePacket)->ArgNames({"exporters"})->Arg(1)->Arg(64);

// Template re-sends, as exporters repeat them every few seconds.
void BM_TemplateRefresh(benchmark::State& state) {
  v9_tables_create(g_v9);
  export_stats_create(g_v9.stats);
  Bytes t = template_datagram(kStd, 1, false);
  for (auto _ : state) nf_v9_decode(g_v9, t.data(), t.size(), 0x7F000001, g_rs, g_sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TemplateRefresh);

}  // namespace
