// NetFlow v9 decoding: exporter table and template cache (v9 collector).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int numRouterConfig = 1000;
constexpr int maxTemplatesPerIP = 256;
constexpr int maxTemplateFields = 256;

struct templ_S {
  int templateId;
  int fieldCount;
  int fieldType[maxTemplateFields];
  int fieldLength[maxTemplateFields];
  int totalLength;
  int eligible;
};

struct ipTempl_S {
  uint32_t routerAddr;
  uint32_t sourceId;
  templ_S** templates;  // maxTemplatesPerIP slots
  int templateCount;
  uint32_t lastSeq;
  int32_t pktCount;
  int32_t lostCount;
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
