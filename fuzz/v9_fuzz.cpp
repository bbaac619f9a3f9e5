// Feeds sequences of v9 and IPFIX datagrams from several exporters into one
// collector state, with dump cycles in between, through the real
// transaction table.
//
// Input: chunks of [selector][length hi][length lo][datagram bytes]. The
// selector's low two bits pick the source address (two exporters share one
// address), bit 2 the source ID rewrite (so one address carries several
// source IDs or observation domains), bit 3 makes the datagram an IPFIX
// message (version 10 and its own length written over the first 4 bytes,
// so the fuzzer need not find them), and bit 7 runs a dump cycle (without
// the file) before the datagram; bit 4 runs it without the IPv6 series. Datagrams are cut at 1500 bytes as the
// receive loop does. Sampling is on (rates learned from options records,
// records scaled, a rates file with forced, default and per-sampler lines)
// unless bit 6 turns it off for the datagram; bit 5 drops records of no
// known rate.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/support/decode_with_rules.h"
#include "collector/exporter_records.h"
#include "decode/exporter_stats.h"
#include "decode/v9.h"
#include "format/dump_reader.h"
#include "format/sampling_rates_file.h"
#include "base/record_sink.h"
#include "output/output.h"
#include "output/transaction_line.h"
#include "table/transaction_table.h"

#include "rules/rule_set.h"
#include "tests/support/rule_set.h"

namespace {

constexpr uint32_t kSources[4] = {0x7F000001, 0x7F000001, 0x7F000002, 0x0A000001};

std::unique_ptr<V9State> g_v9;
TransactionTable g_table;
TransactionTable6 g_table6;  // the IPv6 series is on
TrafficCounters g_counters;
ResultList g_lines;
SamplingRates g_rates;
DumpCounters g_figures;

void save(void*, const FlowRecord& r) { g_table.save(r, 60, g_counters); }
void save6(void*, const FlowRecord6& r) { g_table6.save(r, 60, g_counters); }

// A dump cycle without the file: header counts, every transaction and
// exporter statistics line into the result list, sorted, then cleared.
void dump_cycle() {
  int32_t pr = 0, pl = 0;
  v9_take_header_counts(*g_v9, &pr, &pl);
  char line[kDumpWriteLineMax + 1];
  for (const FlowRecord& t : g_table.cut()) g_lines.copy_n(line, format_transaction_line(&t, line, true));
  g_table.drain([&](const FlowRecord& t) { g_lines.copy_n(line, format_transaction_line(&t, line, true)); });
  // every IPv6 line must read back as one
  auto line6 = [&](const FlowRecord6& t) {
    const size_t n = format_transaction6_line(&t, line);
    if (!parse_dump_line(std::string_view(line, n))) abort();
  };
  for (const FlowRecord6& t : g_table6.cut()) line6(t);
  g_table6.drain(line6);
  for (const ExporterRecord& r : take_exporter_records(*g_v9)) {
    const std::string eg = format_exporter(r);
    if (eg.size() >= 1023 || !parse_dump_line(eg)) abort();
    g_lines.copy(eg.c_str());
  }
  g_lines.sort();
  while (g_lines.next() != nullptr) {
  }
  g_lines.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string err;
  if (!parse_sampling_rates("127.0.0.1 sampler 2 7 force\n127.0.0.2 domain 3 5\n"
                            "10.0.0.0/8 2.5 force\n127.0.0.0/8 sampler 1 3\n",
                            "rates", &g_rates, &err))
    return 1;
  return g_table.create(4099) && g_table6.create(4099) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // every input starts from an empty collector, so a finding replays alone
  g_v9.reset(new V9State);
  v9_tables_create(*g_v9);
  export_stats_create(g_v9->stats);
  g_v9->report.counters = &g_figures;
  g_v9->sampling.rates = &g_rates;

  uint8_t pkt[1500];
  size_t off = 0;
  while (size - off >= 3) {
    const uint8_t sel = data[off];
    size_t len = static_cast<size_t>(data[off + 1]) << 8 | data[off + 2];
    off += 3;
    if (len > size - off) len = size - off;
    size_t n = len < sizeof pkt ? len : sizeof pkt;
    memcpy(pkt, data + off, n);
    off += len;
    if (sel & 0x80) dump_cycle();
    g_v9->sampling.on = !(sel & 0x40);
    g_v9->sampling.drop_unknown = (sel & 0x20) != 0;
    if ((sel & 0x08) && n >= 4) {
      pkt[0] = 0;
      pkt[1] = 10;
      pkt[2] = static_cast<uint8_t>(n >> 8);
      pkt[3] = static_cast<uint8_t>(n);
    }
    if ((sel & 0x04) && n >= 20) pkt[(sel & 0x08) ? 15 : 19] ^= sel;  // another exporter ID
    // decode from an exact-size copy so over-reads are caught
    uint8_t* exact = static_cast<uint8_t*>(malloc(n ? n : 1));
    memcpy(exact, pkt, n);
    // bit 4 leaves the IPv6 series off: IPv6 records then count as ineligible
    RecordSink6 six;
    if (!(sel & 0x10)) six = RecordSink6{save6, nullptr};
    nf_v9_decode(*g_v9, exact, n, kSources[sel & 3], g_rs, RecordSink{save, nullptr}, six);
    free(exact);
  }
  dump_cycle();  // also empties the transaction table
  return 0;
}
