// NetFlow v9 decoding: exporter table and template cache (v9 collector).
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/exporter_stats.h"
#include "decode/decode_report.h"
#include "decode/record_sink.h"
#include "rules/rule_set.h"

constexpr int numRouterConfig = 1000;
constexpr int maxTemplatesPerIP = 256;
constexpr int maxTemplateFields = 256;

// One step of a template's decode plan: where in a data record the value of
// one record field is found and where it goes. Only the field types the
// collector stores get a step, and only the last field of each type (a later
// field of the same type overwrites an earlier one), so a plan holds at most
// one step per target. A value is read as the 4 (counters: 8) bytes that end
// where the field ends, masked down to the field's own bytes; a record
// always lies at least 24 bytes into its datagram, so those bytes exist.
struct templStep_S {
  int32_t tail;     // record offset of the 4 bytes ending at the field's end
  uint32_t mask;    // the field's bytes among those 4
  uint32_t maskHi;  // counters: the field's bytes among the 4 before those
  uint16_t dest;    // offset of the target in transfer_S
  uint8_t type;     // NetFlow field type
  uint8_t unused;
};
constexpr int maxTemplateSteps = 16;

struct templ_S {
  int templateId;
  int fieldCount;
  int fieldType[maxTemplateFields];
  int fieldLength[maxTemplateFields];
  int totalLength;
  int eligible;
  // Decode plan, rebuilt whenever the layout changes: stepCount 32-bit
  // fields first, then counterCount byte and packet counters.
  int stepCount;
  int counterCount;
  templStep_S steps[maxTemplateSteps];
};

struct ipTempl_S {
  uint32_t routerAddr;
  uint32_t sourceId;
  templ_S** templates;  // maxTemplatesPerIP slots
  int templateCount;
  uint32_t lastSeq;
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
void nf_v9_decode(V9State& st, const uint8_t* buf, size_t len, uint32_t srcaddr,
                  const RuleSet& rs, RecordSink sink);
void template_checkEligibility(templ_S* t);
void calcTotalLength(templ_S* t);
void clear_templates(V9State& st);
// For the dump header: sums pktCount and lostCount over all exporters, then
// zeroes both counters of every exporter.
void v9_take_header_counts(V9State& st, int32_t* pr, int32_t* pl);

// Lookups with the results of the first-match scans in table order.
// Index of the exporter entry, or -1.
int v9_find_exporter(const V9State& st, uint32_t routerAddr, uint32_t sourceId);
// The exporter's cached template with this ID, or null.
templ_S* v9_find_template(const ipTempl_S* e, uint32_t templateId);
