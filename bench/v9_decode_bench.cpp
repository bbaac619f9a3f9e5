// Throughput of the v9 decoder: records per second through nf_v9_decode,
// with the record sink a no-op (decoding alone) and with the real
// save_packet into the transaction table (steady state: every key already
// has its transaction); the same records as IPFIX messages, and a layout
// with a variable-length field, which IPFIX decodes record by record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "tests/support/decode_with_rules.h"
#include "base/settings.h"
#include "decode/exporter_stats.h"
#include "decode/v9.h"
#include "tests/support/record_sink_of.h"
#include "table/transaction_table.h"

#include "rules/rule_set.h"
#include "tests/support/rule_set.h"
#include "tests/support/bytes.h"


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

// softflowd's IPv6 template 2048: 66-byte records.
const Layout kV6 = {{27, 16}, {28, 16}, {22, 4}, {21, 4}, {1, 4}, {2, 4}, {10, 4}, {14, 4},
                    {61, 1},  {136, 1}, {7, 2},  {11, 2}, {4, 1}, {6, 1}, {60, 1}, {5, 1}};
// softflowd's IPv4 template 1024, for the per-record cost beside it.
const Layout kV4Soft = {{8, 4},  {12, 4}, {22, 4}, {21, 4}, {1, 4}, {2, 4}, {10, 4}, {14, 4},
                        {61, 1}, {136, 1}, {7, 2}, {11, 2}, {4, 1}, {6, 1}, {60, 1}, {5, 1}};

// IPFIX's variable length (an interface name) before the 45-byte layout.
constexpr uint16_t kVar = 65535;

Bytes header(uint32_t seq, uint32_t sid, bool ipfix) {
  Bytes b;
  if (ipfix) {
    put_be(b, 10, 2);
    put_be(b, 0, 2);  // message length, set by finish()
    put_be(b, 0, 4);
    put_be(b, seq, 4);
    put_be(b, sid, 4);
    return b;
  }
  put_be(b, 9, 2);
  put_be(b, 30, 2);
  put_be(b, 0, 4);
  put_be(b, 0, 4);
  put_be(b, seq, 4);
  put_be(b, sid, 4);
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
  put_be(b, ipfix ? 2 : 0, 2);
  put_be(b, 8 + 4 * l.size(), 2);
  put_be(b, 256, 2);
  put_be(b, l.size(), 2);
  for (auto [t, n] : l) {
    put_be(b, t, 2);
    put_be(b, n, 2);
  }
  return finish(b, ipfix);
}

// As many records as fit in 1500 bytes; keys differ by datagram and record.
// A variable-length field carries 6 bytes in the short length form.
Bytes data_datagram(const Layout& l, uint32_t sid, uint32_t seq, uint32_t key_base, int* nrec,
                    bool ipfix) {
  size_t record_len = 0;
  for (auto [t, n] : l) record_len += n == kVar ? 7 : n;
  const int n = static_cast<int>((1500 - 24) / record_len);
  Bytes b = header(seq, sid, ipfix);
  put_be(b, 256, 2);
  put_be(b, 4 + n * record_len, 2);
  for (int r = 0; r < n; ++r) {
    const uint32_t k = key_base + static_cast<uint32_t>(r);
    for (auto [t, len] : l) {
      if (len == kVar) {
        b.insert(b.end(), {6, 'e', 't', 'h', '0', '.', '1'});
        continue;
      }
      if (t == 27 || t == 28) {  // 2001:db8:<k>::1 and 2001:db8:ffff::<k & 0xFFFF>
        put_be(b, 0x20010DB800000000ull | (t == 27 ? k & 0xFFFF : 0xFFFF), 8);
        put_be(b, t == 27 ? 1 : (k & 0xFFFF), 8);
        continue;
      }
      uint64_t v = 0;
      switch (t) {
        case 8: v = 0x0A000000 | k; break;
        case 12: v = 0xC0A80000 | (k & 0xFFFF); break;
        case 7: v = 1024 + (k % 30000); break;
        case 11: v = 443; break;
        case 4: v = 6; break;
        case 60: v = l[0].first == 27 ? 6 : 4; break;
        case 48: v = 1; break;  // the sampler announced in options_datagram
        case 1: v = 1500; break;
        case 2: v = 3; break;
        default: v = 0;
      }
      put_be(b, v, len);
    }
  }
  *nrec = n;
  return finish(b, ipfix);
}

void noop(void*, const FlowRecord&) {}
RecordSink6 g_sink6;
V9State g_v9;
// Where the decoded records go: nowhere, or a table.
RecordSink g_sink{noop, nullptr};

struct Setup {
  std::vector<Bytes> datagrams;
  std::vector<int> records;  // records in each datagram
};

// `exporters` exporters behind two addresses, each with its template cached,
// and `per_exporter` data datagrams each.
Setup prepare(const Layout& l, int exporters, int per_exporter, bool ipfix = false) {
  v9_tables_create(g_v9);
  export_stats_create(g_v9.stats);
  Setup s;
  for (int e = 0; e < exporters; ++e) {
    Bytes t = template_datagram(l, static_cast<uint32_t>(e), ipfix);
    nf_v9_decode(g_v9, t.data(), t.size(), 0x7F000001 + (e & 1), g_rs, g_sink, g_sink6);
  }
  uint32_t key = 0;
  for (int d = 0; d < per_exporter; ++d)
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
    nf_v9_decode(g_v9, d.data(), d.size(), 0x7F000001 + ((i % exporters) & 1), g_rs, g_sink,
                 g_sink6);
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
  auto to_table = [&](const FlowRecord& r) { table.save(r, 1L << 30, counters); };
  Setup s = prepare(kStd, exporters, 64 / exporters + 1);
  g_sink = make_sink(to_table);
  // first pass creates the transactions
  for (size_t i = 0; i < s.datagrams.size(); ++i)
    nf_v9_decode(g_v9, s.datagrams[i].data(), s.datagrams[i].size(), 0x7F000001 + ((i % exporters) & 1), g_rs, g_sink);
  run(state, s, exporters);
  g_sink = RecordSink{noop, nullptr};
}
BENCHMARK(BM_DecodeSavePacket)->ArgNames({"exporters"})->Arg(1)->Arg(64);

// Per-record cost of IPv6 records beside IPv4 ones of the same exporter
// layout (softflowd's 1024 and 2048), decoded, reduced (IPv6: cut to /64)
// and saved into their family's table in steady state.
void BM_DecodeSaveFamily(benchmark::State& state) {
  const bool v6 = state.range(0) == 6;
  TransactionTable table;
  TransactionTable6 table6;
  TrafficCounters counters;
  table.create(1 << 18);
  table6.create(1 << 18);
  auto to_table = [&](const FlowRecord& r) { table.save(r, 1L << 30, counters); };
  auto to_table6 = [&](const FlowRecord6& r) { table6.save(r, 1L << 30, counters); };
  g_sink = make_sink(to_table);
  g_sink6 = RecordSink6{[](void* c, const FlowRecord6& r) { (*static_cast<decltype(to_table6)*>(c))(r); },
                        &to_table6};
  Setup s = prepare(v6 ? kV6 : kV4Soft, 1, 65);
  for (size_t i = 0; i < s.datagrams.size(); ++i)
    nf_v9_decode(g_v9, s.datagrams[i].data(), s.datagrams[i].size(), 0x7F000001, g_rs, g_sink,
                 g_sink6);
  run(state, s, 1);
  state.counters["transactions"] = static_cast<double>(v6 ? table6.stored() : table.stored());
  g_sink = RecordSink{noop, nullptr};
  g_sink6 = RecordSink6{};
}
BENCHMARK(BM_DecodeSaveFamily)->ArgNames({"family"})->Arg(4)->Arg(6);

// Memory of the IPv6 table per million transactions: the slot array (8
// bytes a slot, here 1.25 slots per transaction) and the transaction
// storage, which grows in 10 MiB chunks as keys arrive.
void BM_Table6Memory(benchmark::State& state) {
  constexpr uint32_t kTxn = 1000000;
  constexpr uint32_t kSlots = 1250000;
  for (auto _ : state) {
    TransactionTable6 t;
    t.create(kSlots);
    TrafficCounters c;
    FlowRecord6 r{};
    r.bytecount = 100;
    for (uint32_t i = 0; i < kTxn; ++i) {
      r.source.b[8] = static_cast<uint8_t>(i >> 16);
      r.source.b[9] = static_cast<uint8_t>(i >> 8);
      r.source.b[10] = static_cast<uint8_t>(i);
      t.save(r, 1L << 30, c);
    }
    benchmark::DoNotOptimize(t.stored());
  }
  const double chunks = (kTxn + qx::FlowTable6::kChunkSize - 1) / qx::FlowTable6::kChunkSize;
  const double bytes = kSlots * 8.0 + chunks * qx::FlowTable6::chunk_bytes_for(kSlots);
  state.counters["MiB_per_million_txn"] = bytes / (1 << 20);
  state.counters["bytes_per_txn_stored"] = sizeof(FlowRecord6);
  state.counters["bytes_per_ipv4_txn_stored"] = sizeof(FlowRecord);
}
BENCHMARK(BM_Table6Memory)->Unit(benchmark::kMillisecond)->Iterations(1);

// An options template and its record announcing a rate of 1:10: for
// sampler 1 (scope System with a sampler ID) or for the whole exporter.
Bytes options_datagram(bool sampler, uint32_t sid, bool ipfix, uint32_t samplers = 1) {
  Bytes b = header(1, sid, ipfix);
  const Layout scope = {{static_cast<uint16_t>(ipfix ? 149 : 1), 4}};
  Layout opts = {{34, 4}};
  if (sampler) opts.insert(opts.begin(), {48, 2});
  put_be(b, ipfix ? 3 : 1, 2);
  put_be(b, 4 + 6 + 4 * (scope.size() + opts.size()), 2);
  put_be(b, 300, 2);
  if (ipfix) {
    put_be(b, scope.size() + opts.size(), 2);
    put_be(b, scope.size(), 2);
  } else {
    put_be(b, 4 * scope.size(), 2);
    put_be(b, 4 * opts.size(), 2);
  }
  for (const Layout& l : {scope, opts})
    for (auto [t, n] : l) put_be(b, t, 2), put_be(b, n, 2);
  const size_t record_len = sampler ? 10 : 8;
  put_be(b, 300, 2);
  put_be(b, 4 + samplers * record_len, 2);
  for (uint32_t k = 1; k <= samplers; ++k) {
    put_be(b, 0, 4);
    if (sampler) put_be(b, k, 2);
    put_be(b, 10, 4);
  }
  return finish(b, ipfix);
}

// Per-record cost of sampling, v9 (protocol 9) and IPFIX (10), each beside
// the same records with sampling off: mode 0 off and mode 1 auto with a rate
// for the whole exporter; mode 2 off and mode 3 auto with a sampler ID in
// each record (one byte more) looked up in the exporter's sampler table.
void BM_DecodeSampled(benchmark::State& state) {
  const bool ipfix = state.range(0) == 10;
  const int mode = static_cast<int>(state.range(1));
  static const Layout kStdSampler = [] {
    Layout l = kStd;
    l.push_back({48, 1});
    return l;
  }();
  const Layout& l = mode < 2 ? kStd : kStdSampler;
  Setup s = prepare(l, 1, 65, ipfix);
  g_v9.sampling.on = mode == 1 || mode == 3;
  const Bytes o = options_datagram(mode >= 2, 0, ipfix);
  nf_v9_decode(g_v9, o.data(), o.size(), 0x7F000001, g_rs, g_sink);
  g_sink = RecordSink{noop, nullptr};
  run(state, s, 1);
  g_v9.sampling.on = false;
}
BENCHMARK(BM_DecodeSampled)
    ->ArgNames({"protocol", "mode"})
    ->Args({9, 0})
    ->Args({9, 1})
    ->Args({9, 2})
    ->Args({9, 3})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({10, 2})
    ->Args({10, 3});

// Memory of one exporter entry: its fixed part, one cached template, and
// with 256 samplers announced.
void BM_ExporterMemory(benchmark::State& state) {
  const uint32_t samplers = static_cast<uint32_t>(state.range(0));
  size_t bytes = 0, table = 0;
  for (auto _ : state) {
    v9_tables_create(g_v9);
    g_v9.sampling.on = true;
    Bytes t = template_datagram(kStd, 0, false);
    nf_v9_decode(g_v9, t.data(), t.size(), 0x7F000001, g_rs, g_sink);
    // at most 147 records of 10 bytes fit a datagram: two of them
    for (uint32_t first = 0; first < samplers; first += 128) {
      Bytes o = options_datagram(true, 0, false, std::min(128u, samplers - first));
      // number the samplers of the second datagram on
      for (size_t p = 20 + 4 + 6 + 12 + 4, k = 0; p + 10 <= o.size(); p += 10, ++k)
        put16(o, p + 4, first + static_cast<uint32_t>(k) + 1);
      nf_v9_decode(g_v9, o.data(), o.size(), 0x7F000001, g_rs, g_sink);
    }
    bytes = g_v9.exporter(0).bytes();
    table = g_v9.exporter(0).samplers.bytes();
    benchmark::DoNotOptimize(bytes);
  }
  g_v9.sampling.on = false;
  state.counters["entry_bytes"] = static_cast<double>(bytes);
  state.counters["sampler_table_bytes"] = static_cast<double>(table);
  state.counters["samplers"] = static_cast<double>(g_v9.exporter(0).samplers.size());
}
BENCHMARK(BM_ExporterMemory)->ArgNames({"samplers"})->Arg(0)->Arg(256)->Iterations(1);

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
