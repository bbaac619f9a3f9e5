// NetFlow v9 and IPFIX decoding: exporter table and template cache (v9
// collector). An exporter is (address, source ID) for v9 and (address,
// observation domain) for IPFIX; the two protocols never share an entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/decode_report.h"
#include "decode/exporter.h"
#include "decode/exporter_stats.h"
#include "decode/flow_template.h"
#include "decode/sampling.h"
#include "base/record_sink.h"

// Most exporter entries the table takes.
constexpr int kMaxExporterEntries = 1000;

constexpr uint32_t kExporterIndexSlots = 2048;  // power of two, > 2 x kMaxExporterEntries

// The v9 collector's exporter state: the exporter table, the source of the
// latest datagram (for the next header line), what is counted and printed,
// and how records are sampled. Used by the receive thread only.
struct V9State {
  std::vector<std::unique_ptr<ExporterEntry>> exporters;  // in order of arrival
  bool created = false;                 // the table takes exporters
  uint32_t latest_exporter_addr = 0;    // source of the latest v9 datagram
  uint16_t exporter_index[kExporterIndexSlots] = {};
  ExporterStats stats;  // whether entries keep their sequence statistics
  DecodeReport report;  // where drops are counted and messages held back
  SamplingPolicy sampling;
  uint64_t interval = 0;  // dump intervals begun: sampling messages once in each

  int exporter_count() const { return static_cast<int>(exporters.size()); }
  ExporterEntry& exporter(int i) { return *exporters[static_cast<size_t>(i)]; }
  const ExporterEntry& exporter(int i) const { return *exporters[static_cast<size_t>(i)]; }
  // Adds an exporter entry; null when the table is full (or not created),
  // or out of memory.
  ExporterEntry* add_exporter(uint32_t addr, uint32_t sid, uint32_t version);
};

// Creates the empty exporter table (dropping any before). 0 on success.
int v9_tables_create(V9State& st);
// Decodes one v9 or IPFIX datagram from the exporter at srcaddr, handing
// every record to sink as read (rules are the receiver's step). IPv6 records
// go to sink6 when it is set; without it they count as records of an
// ineligible template.
void nf_v9_decode(V9State& st, const uint8_t* buf, size_t len, uint32_t srcaddr,
                  RecordSink sink, RecordSink6 sink6 = {});
// Drops every exporter.
void clear_templates(V9State& st);
// Bytes held by the cached templates of all exporters (tests, benches).
size_t v9_template_bytes(const V9State& st);
// For the dump header: sums packet_count and lost_count over all exporters, then
// zeroes both counters of every exporter. Begins the next interval.
void v9_take_header_counts(V9State& st, int32_t* pr, int32_t* pl);

// Index of the exporter entry, or -1.
int v9_find_exporter(const V9State& st, uint32_t exporter_addr, uint32_t source_id,
                     uint32_t version = 9);
