// NetFlow v9 and IPFIX decoding: exporter table and template cache (v9
// collector). An exporter is (address, source ID) for v9 and (address,
// observation domain) for IPFIX; the two protocols never share an entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/decode_report.h"
#include "decode/exporter_stats.h"
#include "decode/flow_template.h"
#include "base/record_sink.h"

constexpr int numRouterConfig = 1000;
constexpr int maxTemplatesPerIP = 256;
constexpr int maxTemplateFields = kMaxTemplateFields;

// A cached template, compact (decode/flow_template.h): its memory follows
// its layout, not the largest layout allowed.
using templ_S = FlowTemplate;

struct ipTempl_S {
  uint32_t routerAddr;
  uint32_t sourceId;
  templ_S** templates;  // maxTemplatesPerIP slots
  int templateCount;
  uint32_t lastSeq;
  uint32_t lastRecords;  // IPFIX: data records of the latest message
  uint8_t version;       // 9 or 10
  uint8_t haveSeq;       // IPFIX: lastSeq holds a message's number
  int32_t pktCount;
  int32_t lostCount;
  // Template ID index into templates[] (open addressing; slot value is the
  // template's position + 1, 0 for an empty slot). Shares the allocation of
  // templates[].
  uint16_t* templIndex;
};

constexpr uint32_t kExpIndexSlots = 2048;  // power of two, > 2 x numRouterConfig

// The v9 collector's exporter state: the exporter table with each
// exporter's template cache, the source of the latest datagram (for the next
// header line) and the export sequence statistics. Used by the receive
// thread only.
struct V9State {
  ipTempl_S* ipTemplHashMap = nullptr;  // numRouterConfig entries once created
  int numRouter = 0;                    // entries in use
  uint32_t routerIPtemp = 0;            // source of the latest v9 datagram
  uint16_t expIndex[kExpIndexSlots] = {};
  ExporterStats stats;
  DecodeReport report;  // where drops are counted and messages held back

  V9State() = default;
  ~V9State();
  V9State(const V9State&) = delete;
  V9State& operator=(const V9State&) = delete;
};

// Creates the empty exporter table (dropping any before). 0 on success, -1
// on allocation failure.
int v9_tables_create(V9State& st);
// Decodes one v9 or IPFIX datagram from the exporter at srcaddr, handing
// every record to sink as read (rules are the receiver's step). IPv6 records
// go to sink6 when it is set; without it they count as records of an
// ineligible template.
void nf_v9_decode(V9State& st, const uint8_t* buf, size_t len, uint32_t srcaddr,
                  RecordSink sink, RecordSink6 sink6 = {});
void clear_templates(V9State& st);
// Bytes held by the cached templates of all exporters (tests, benches).
size_t v9_template_bytes(const V9State& st);
// For the dump header: sums pktCount and lostCount over all exporters, then
// zeroes both counters of every exporter.
void v9_take_header_counts(V9State& st, int32_t* pr, int32_t* pl);

// Lookups with the results of the first-match scans in table order.
// Index of the exporter entry, or -1.
int v9_find_exporter(const V9State& st, uint32_t routerAddr, uint32_t sourceId,
                     uint32_t version = 9);
// The exporter's cached template with this ID, or null.
templ_S* v9_find_template(const ipTempl_S* e, uint32_t templateId);
