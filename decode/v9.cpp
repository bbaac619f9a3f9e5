// NetFlow v9 decoder of the v9 collector: the exporter table, each
// exporter's template cache, and the decoding of data records through their
// templates into flow records.
//
// Every datagram is untrusted. All reads go through ByteReader, and every
// length, count and offset is checked before it is used; a datagram can end
// decoding early but never make it read outside the bytes received.
#include "decode/v9.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "base/clock.h"
#include "decode/exporter_stats.h"
#include "decode/record_sink.h"
#include "rules/readKeyopts.h"
#include "rules/readNetwork.h"
#include "rules/readallowedPorts.h"
#include "table/transfer.h"

namespace {

constexpr size_t kHeaderLen = 20;
constexpr size_t kFlowsetHeaderLen = 4;
constexpr uint32_t kTemplateFlowset = 0;
constexpr uint32_t kFirstDataFlowset = 256;

// Exporter index (V9State::expIndex): open addressing over the exporter
// table, keyed by source address and source ID. Entries are only ever
// appended (and all dropped at once), so probing needs no tombstones. Slot
// value: entry index + 1.

// Per-exporter template index, same scheme keyed by template ID.
constexpr uint32_t kTemplIndexSlots = 512;  // power of two, > 2 x maxTemplatesPerIP

inline uint32_t exp_slot(uint32_t addr, uint32_t sid) {
  uint64_t h = (static_cast<uint64_t>(addr) << 32 | sid) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> 53) & (kExpIndexSlots - 1);
}

inline uint32_t templ_slot(uint32_t id) { return (id * 0x9E3779B1u) >> 23 & (kTemplIndexSlots - 1); }

void exp_index_add(V9State& st, uint32_t addr, uint32_t sid, int idx) {
  for (uint32_t s = exp_slot(addr, sid);; s = (s + 1) & (kExpIndexSlots - 1)) {
    if (st.expIndex[s] == 0) {
      st.expIndex[s] = static_cast<uint16_t>(idx + 1);
      return;
    }
  }
}

void templ_index_add(ipTempl_S* e, uint32_t id, int pos) {
  for (uint32_t s = templ_slot(id);; s = (s + 1) & (kTemplIndexSlots - 1)) {
    if (e->templIndex[s] == 0) {
      e->templIndex[s] = static_cast<uint16_t>(pos + 1);
      return;
    }
  }
}

// Where a field type goes in the flow record; 0 when it has no place there.
inline uint16_t dest_of(int type) {
  switch (type) {
    case 1: return offsetof(transfer_S, bytecount);
    case 2: return offsetof(transfer_S, pktcount);
    case 4: return offsetof(transfer_S, proto);
    case 5: return offsetof(transfer_S, typsvc);
    case 7: return offsetof(transfer_S, sourceport);
    case 8: return offsetof(transfer_S, source);
    case 10: return offsetof(transfer_S, snmpin);
    case 11: return offsetof(transfer_S, destport);
    case 12: return offsetof(transfer_S, dest);
    case 14: return offsetof(transfer_S, snmpout);
    case 15: return offsetof(transfer_S, nexthop);
    case 16: return offsetof(transfer_S, asnsrc);
    case 17: return offsetof(transfer_S, asndst);
    default: return 0;
  }
}

inline bool is_counter(int type) { return type == 1 || type == 2; }

// Mask of the last n bytes of a 32-bit word (none for n <= 0, all for n >= 4).
inline uint32_t tail_mask(int64_t n) {
  if (n <= 0) return 0;
  if (n >= 4) return 0xFFFFFFFFu;
  return (1u << (8 * n)) - 1;
}

// Rebuilds the decode plan from the template's layout. Values are stored by
// assignment, so of several fields of one type only the last one decides.
// Other fields keep their last 4 bytes; the byte and packet counters keep
// their last 8, so counters of 4 GiB and more survive.
void build_plan(templ_S* t) {
  templStep_S last[18] = {};
  bool seen[18] = {};
  int64_t end = 0;
  for (int i = 0; i < t->fieldCount; ++i) {
    const int type = t->fieldType[i];
    const int64_t len = t->fieldLength[i];
    end += len;
    if (type <= 0 || type >= 18 || dest_of(type) == 0) continue;
    // a record longer than any flowset is never decoded; clamp its offsets
    const int64_t e = end < 0x10000 ? end : 0x10000;
    last[type] = templStep_S{static_cast<int32_t>(e - 4), tail_mask(len),
                             is_counter(type) ? tail_mask(len - 4) : 0u, dest_of(type),
                             static_cast<uint8_t>(type), 0};
    seen[type] = true;
  }
  int n = 0;
  for (int type = 3; type < 18; ++type)
    if (seen[type]) t->steps[n++] = last[type];
  t->stepCount = n;
  for (int type = 1; type <= 2; ++type)
    if (seen[type]) t->steps[n++] = last[type];
  t->counterCount = n - t->stepCount;
}

// The template becomes unusable: no layout, never eligible.
void make_unusable(templ_S* t) {
  t->fieldCount = 0;
  t->totalLength = 0;
  t->eligible = 0;
  t->stepCount = 0;
  t->counterCount = 0;
}

// Per-datagram decode state.
struct DecodeCtx {
  DecodeCtx(const ByteReader* r, RecordSink s, const RuleSet* rs, const DecodeReport* rep)
      : rd(r), out(s), rules(rs), report(rep) {}
  const ByteReader* rd;
  bool haveNow = false;
  uint32_t now = 0;
  RecordBatch out;  // the datagram's records, handed on together
  const RuleSet* rules;
  const DecodeReport* report;
};

// Decodes one data record at p and hands it on. The template's totalLength
// bytes at p lie inside the datagram, and p is at least 24 bytes into it, so
// every plan read (at most 8 bytes before a field's end) is inside too.
void decode_record(DecodeCtx& c, const templ_S* t, size_t p) {
  const ByteReader& r = *c.rd;
  const RuleSet& rs = *c.rules;
  // A fresh record each time: no field of one flow may leak into the next.
  transfer_S pk;
  memset(&pk, 0, sizeof(pk));
  char* const base = reinterpret_cast<char*>(&pk);
  const templStep_S* s = t->steps;
  for (const templStep_S* e = s + t->stepCount; s != e; ++s) {
    const uint32_t v = r.u32_at(p + static_cast<size_t>(static_cast<int64_t>(s->tail))) & s->mask;
    memcpy(base + s->dest, &v, sizeof v);
  }
  for (const templStep_S* e = s + t->counterCount; s != e; ++s) {
    const size_t q = p + static_cast<size_t>(static_cast<int64_t>(s->tail));
    const uint64_t v = static_cast<uint64_t>(r.u32_at(q - 4) & s->maskHi) << 32 |
                       (r.u32_at(q) & s->mask);
    const double d = static_cast<double>(v);
    memcpy(base + s->dest, &d, sizeof d);
  }
  const uint32_t srcDecoded = pk.source;
  const uint32_t dstDecoded = pk.dest;

  if (rs.RESET_SNMPINITF) pk.snmpin = 0;
  if (rs.RESET_SNMPOUITF) pk.snmpout = 0;
  if (rs.RESET_ASNSOURCE) pk.asnsrc = 0;
  if (rs.RESET_ASNDESTIN) pk.asndst = 0;

  ipFilter(rs, &pk.source, &pk.dest, pk.sourceport, pk.destport, pk.proto);
  portFilter(rs, srcDecoded, dstDecoded, &pk.sourceport, &pk.destport, pk.proto);

  if (!c.haveNow) {
    c.now = qx_clock::now_sec();
    c.haveNow = true;
  }
  pk.gmt_start = c.now;
  pk.gmt_end = c.now;
  c.out.add(pk);
}

void data_flowset(DecodeCtx& c, const ipTempl_S* e, uint32_t id, size_t start, size_t end) {
  const templ_S* t = v9_find_template(e, id);
  if (t == nullptr || t->totalLength <= 0) {
    // without a layout its records cannot even be counted
    c.report->count(&DumpCounters::unknown_template);
    return;
  }
  if (!t->eligible) {
    c.report->count(&DumpCounters::ineligible_template,
                    (end - start) / static_cast<size_t>(t->totalLength));
    return;
  }
  const size_t recLen = static_cast<size_t>(t->totalLength);
  // plan reads reach up to 8 bytes before a record (see decode_record)
  if (start < 8) return;
  for (size_t p = start; recLen <= end - p; p += recLen) {
    if (!c.rd->has(p, recLen)) return;  // end lies inside the datagram; belt and braces
    decode_record(c, t, p);
  }
}

// Stores or updates one template record: id with n specifiers starting at byte `at`.
void template_record(ipTempl_S* e, const ByteReader& r, uint32_t id, uint32_t n, size_t at,
                     const DecodeReport& report) {
  templ_S* t = v9_find_template(e, id);
  if (n > static_cast<uint32_t>(maxTemplateFields)) {
    // A layout we cannot hold whole is never used cut short; the old layout
    // of this ID is gone too, since the exporter has replaced it.
    if (t != nullptr) make_unusable(t);
    return;
  }
  if (t == nullptr) {
    if (e->templateCount >= maxTemplatesPerIP) {
      if (report.allow(MessageLimiter::kTooManyTemplates, e->routerAddr, e->sourceId)) {
        printf("Exceeding max templates number of %d\n", maxTemplatesPerIP);
      }
      return;
    }
    t = static_cast<templ_S*>(calloc(1, sizeof(templ_S)));
    if (t == nullptr) {
      fprintf(stderr, "out of memory\n");
      return;
    }
    t->templateId = static_cast<int>(id);
    e->templates[e->templateCount] = t;
    templ_index_add(e, id, e->templateCount);
    e->templateCount += 1;
  }
  t->fieldCount = static_cast<int>(n);
  for (uint32_t i = 0; i < n; ++i) {
    t->fieldType[i] = static_cast<int>(r.u16_at(at + 4 * i));
    t->fieldLength[i] = static_cast<int>(r.u16_at(at + 4 * i + 2));
  }
  template_checkEligibility(t);
  calcTotalLength(t);
  build_plan(t);
}

void template_flowset(ipTempl_S* e, const ByteReader& r, size_t start, size_t end,
                      const DecodeReport& report) {
  size_t p = start;
  while (end - p >= 4) {
    uint32_t id = r.u16_at(p);
    uint32_t n = r.u16_at(p + 2);
    size_t recLen = 4 + 4 * static_cast<size_t>(n);
    if (recLen > end - p) return;  // the rest is padding
    template_record(e, r, id, n, p + 4, report);
    p += recLen;
  }
}

// Finds or creates the exporter entry; -1 when the datagram is to be dropped.
int exporter_for(V9State& st, uint32_t addr, uint32_t sid, uint32_t seq) {
  int idx = v9_find_exporter(st, addr, sid);
  if (idx >= 0) {
    ipTempl_S& e = st.ipTemplHashMap[idx];
    if (e.lastSeq == 0) {
      e.lastSeq = seq;
      e.pktCount = static_cast<int32_t>(static_cast<uint32_t>(e.pktCount) + 1u);
    } else {
      e.pktCount = static_cast<int32_t>(static_cast<uint32_t>(e.pktCount) + 1u);
      // a late or repeated packet lowers the sum (wraps in 32 bits)
      e.lostCount = static_cast<int32_t>(static_cast<uint32_t>(e.lostCount) + (seq - e.lastSeq - 1u));
      e.lastSeq = seq;
    }
    return idx;
  }
  if (st.ipTemplHashMap == nullptr || st.numRouter >= numRouterConfig) return -1;
  void* mem = calloc(1, maxTemplatesPerIP * sizeof(templ_S*) + kTemplIndexSlots * sizeof(uint16_t));
  if (mem == nullptr) {
    fprintf(stderr, "out of memory\n");
    return -1;
  }
  idx = st.numRouter;
  ipTempl_S& e = st.ipTemplHashMap[idx];
  e = ipTempl_S{};
  e.routerAddr = addr;
  e.sourceId = sid;
  e.templates = static_cast<templ_S**>(mem);
  e.templIndex = reinterpret_cast<uint16_t*>(static_cast<char*>(mem) +
                                             maxTemplatesPerIP * sizeof(templ_S*));
  st.numRouter += 1;
  exp_index_add(st, addr, sid, idx);
  if (st.stats.ExportLossList != nullptr && idx < maxExpLossCount) {
    init(&st.stats.ExportLossList[idx], addr, sid, 0, 0, 1);
    st.stats.ExpLossCount = st.numRouter;
  }
  return idx;
}

}  // namespace

int v9_find_exporter(const V9State& st, uint32_t routerAddr, uint32_t sourceId) {
  if (st.ipTemplHashMap == nullptr) return -1;
  for (uint32_t s = exp_slot(routerAddr, sourceId);; s = (s + 1) & (kExpIndexSlots - 1)) {
    uint32_t v = st.expIndex[s];
    if (v == 0) return -1;
    const ipTempl_S& e = st.ipTemplHashMap[v - 1];
    if (e.routerAddr == routerAddr && e.sourceId == sourceId) return static_cast<int>(v - 1);
  }
}

templ_S* v9_find_template(const ipTempl_S* e, uint32_t templateId) {
  if (e == nullptr || e->templIndex == nullptr) return nullptr;
  for (uint32_t s = templ_slot(templateId);; s = (s + 1) & (kTemplIndexSlots - 1)) {
    uint32_t v = e->templIndex[s];
    if (v == 0) return nullptr;
    templ_S* t = e->templates[v - 1];
    if (static_cast<uint32_t>(t->templateId) == templateId) return t;
  }
}

int v9_tables_create(V9State& st) {
  clear_templates(st);
  st.ipTemplHashMap = static_cast<ipTempl_S*>(calloc(numRouterConfig, sizeof(ipTempl_S)));
  if (st.ipTemplHashMap == nullptr) return -1;
  return 0;
}

void clear_templates(V9State& st) {
  if (st.ipTemplHashMap != nullptr) {
    for (int i = 0; i < st.numRouter; ++i) {
      ipTempl_S& e = st.ipTemplHashMap[i];
      for (int k = 0; k < e.templateCount; ++k) free(e.templates[k]);
      free(e.templates);  // also holds the template index
    }
    free(st.ipTemplHashMap);
  }
  st.ipTemplHashMap = nullptr;
  st.numRouter = 0;
  memset(st.expIndex, 0, sizeof(st.expIndex));
}

void template_checkEligibility(templ_S* t) {
  // bytes, packets, protocol, ToS, source port, source address, input
  // interface, destination port, destination address, output interface
  static constexpr int kRequired[] = {1, 2, 4, 5, 7, 8, 10, 11, 12, 14};
  uint32_t seen = 0;
  int n = t->fieldCount < maxTemplateFields ? t->fieldCount : maxTemplateFields;
  for (int i = 0; i < n; ++i) {
    int type = t->fieldType[i];
    if (type >= 0 && type < 32) seen |= 1u << type;
  }
  uint32_t need = 0;
  for (int type : kRequired) need |= 1u << type;
  t->eligible = (seen & need) == need ? 1 : 0;
}

void calcTotalLength(templ_S* t) {
  int n = t->fieldCount < maxTemplateFields ? t->fieldCount : maxTemplateFields;
  int total = 0;
  for (int i = 0; i < n; ++i) total += t->fieldLength[i];
  t->totalLength = total;
}

void v9_take_header_counts(V9State& st, int32_t* pr, int32_t* pl) {
  uint32_t packets = 0, lost = 0;
  if (st.ipTemplHashMap != nullptr) {
    for (int i = 0; i < st.numRouter; ++i) {
      packets += static_cast<uint32_t>(st.ipTemplHashMap[i].pktCount);
      lost += static_cast<uint32_t>(st.ipTemplHashMap[i].lostCount);
      st.ipTemplHashMap[i].pktCount = 0;
      st.ipTemplHashMap[i].lostCount = 0;
    }
  }
  if (pr != nullptr) *pr = static_cast<int32_t>(packets);
  if (pl != nullptr) *pl = static_cast<int32_t>(lost);
}

void nf_v9_decode(V9State& st, const uint8_t* buf, size_t len, uint32_t srcaddr,
                  const RuleSet& rs, RecordSink sink) {
  const DecodeReport& report = st.report;
  if (buf == nullptr || len < kHeaderLen) {
    report.count(&DumpCounters::malformed);
    return;
  }
  const ByteReader r(buf, len);
  uint32_t version = r.u16_at(0);
  if (version != 9) {
    report.count(&DumpCounters::unsupported_version);
    if (report.allow(MessageLimiter::kUnsupportedVersion, srcaddr)) {
      printf("The Cisco netflow version %d is not supported.\n", static_cast<int>(version));
    }
    return;
  }
  const uint32_t count = r.u16_at(2);
  const uint32_t seq = r.u32_at(12);
  const uint32_t sid = r.u32_at(16);

  int idx = exporter_for(st, srcaddr, sid, seq);
  if (idx < 0) {
    report.count(&DumpCounters::exporter_table_full);
    return;
  }
  // the header names the latest exporter whose datagram was taken in
  st.routerIPtemp = srcaddr;
  if (st.stats.ExportLossList != nullptr && idx < st.stats.ExpLossCount)
    procNewPacket(&st.stats.ExportLossList[idx], 9, seq, count);
  ipTempl_S* e = &st.ipTemplHashMap[idx];

  DecodeCtx c(&r, sink, &rs, &report);
  size_t off = kHeaderLen;
  while (off < len) {
    uint32_t id, flen;
    if (!r.u16(off, &id) || !r.u16(off + 2, &flen)) return;
    if (flen < kFlowsetHeaderLen || !r.has(off, flen)) return;
    const size_t start = off + kFlowsetHeaderLen;
    const size_t end = off + flen;
    if (id == kTemplateFlowset)
      template_flowset(e, r, start, end, report);
    else if (id >= kFirstDataFlowset)
      data_flowset(c, e, id, start, end);
    // options templates (1) and the reserved IDs 2..255 carry nothing we keep
    off = end;
  }
}

V9State::~V9State() {
  clear_templates(*this);
  export_stats_release(stats);
}
