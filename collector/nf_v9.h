// NetFlow v9 decoding: exporter table and template cache (v9 collector).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int numRouterConfig = 1000;
constexpr int maxTemplatesPerIP = 256;
constexpr int maxTemplateFields = 256;

// One step of a template's decode plan: where in a data record the value of
// one record field is found. Only the field types the collector stores get a
// step, and only the last field of each type (a later field of the same type
// overwrites an earlier one), so a plan holds at most one step per target.
struct templStep_S {
  uint32_t offset;  // from the start of the data record
  uint16_t length;
  uint8_t type;     // NetFlow field type (1..17)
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
  // Decode plan, rebuilt whenever the layout changes.
  int stepCount;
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

extern ipTempl_S* ipTemplHashMap;
extern int numRouter;
extern uint32_t routerIPtemp;

// Creates the empty exporter table. 0 on success, -1 on allocation failure.
int v9_tables_create();
void nf_v9_decode(const uint8_t* buf, size_t len, uint32_t srcaddr);
void template_checkEligibility(templ_S* t);
void calcTotalLength(templ_S* t);
void clear_templates();
// For the dump header: sums pktCount and lostCount over all exporters, then
// zeroes both counters of every exporter.
void v9_take_header_counts(int32_t* pr, int32_t* pl);

// Lookups with the results of the first-match scans in table order.
// Index of the exporter entry, or -1.
int v9_find_exporter(uint32_t routerAddr, uint32_t sourceId);
// The exporter's cached template with this ID, or null.
templ_S* v9_find_template(const ipTempl_S* e, uint32_t templateId);

// Releases everything and recreates the empty exporter table; routerIPtemp
// becomes 0 (tests).
void nf_v9_reset_for_tests();
