// NetFlow v9 and IPFIX decoder of the v9 collector: the exporter table, each
// exporter's template cache, and the decoding of data records through their
// templates into flow records. Both protocols share everything after the
// parsing of their messages.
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
#include "decode/ipfix.h"
#include "base/record_sink.h"

namespace {

constexpr size_t kHeaderLen = 20;
constexpr size_t kFlowsetHeaderLen = 4;
constexpr uint32_t kTemplateFlowset = 0;
constexpr uint32_t kFirstDataFlowset = 256;

// Exporter index (V9State::expIndex): open addressing over the exporter
// table, keyed by source address, source ID (observation domain) and
// version. Entries are only ever appended (and all dropped at once), so
// probing needs no tombstones. Slot value: entry index + 1.

// Per-exporter template index, same scheme keyed by template ID.
constexpr uint32_t kTemplIndexSlots = 512;  // power of two, > 2 x maxTemplatesPerIP

inline uint32_t exp_slot(uint32_t addr, uint32_t sid, uint32_t version) {
  uint64_t h = ((static_cast<uint64_t>(addr) << 32 | sid) ^ version) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> 53) & (kExpIndexSlots - 1);
}

inline uint32_t templ_slot(uint32_t id) { return (id * 0x9E3779B1u) >> 23 & (kTemplIndexSlots - 1); }

void exp_index_add(V9State& st, uint32_t addr, uint32_t sid, uint32_t version, int idx) {
  for (uint32_t s = exp_slot(addr, sid, version);; s = (s + 1) & (kExpIndexSlots - 1)) {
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

// Per-datagram decode state.
struct DecodeCtx {
  DecodeCtx(const ByteReader* r, RecordSink s, const DecodeReport* rep, RecordSink6 s6)
      : rd(r), out(s), report(rep), out6(s6) {}
  const ByteReader* rd;
  bool haveNow = false;
  uint32_t now = 0;
  RecordBatch out;  // the datagram's records, handed on together
  const DecodeReport* report;
  RecordSink6 out6;
};

// Hands on a decoded record with the time of its datagram.
void emit(DecodeCtx& c, transfer_S& pk) {
  if (!c.haveNow) {
    c.now = qx_clock::now_sec();
    c.haveNow = true;
  }
  pk.gmt_start = c.now;
  pk.gmt_end = c.now;
  c.out.add(pk);
}

// Hands on a decoded IPv6 record with the time of its datagram.
void emit6(DecodeCtx& c, const transfer_S& pk, const Record6Fields& a) {
  transfer6_S r;
  r.bytecount = pk.bytecount;
  r.pktcount = pk.pktcount;
  r.flowcount = 0;
  r.source = a.src;
  r.dest = a.dst;
  r.nexthop = a.nexthop;
  r.sourceport = pk.sourceport;
  r.destport = pk.destport;
  r.proto = pk.proto;
  r.snmpin = pk.snmpin;
  r.snmpout = pk.snmpout;
  r.asnsrc = pk.asnsrc;
  r.asndst = pk.asndst;
  r.typsvc = pk.typsvc;
  if (!c.haveNow) {
    c.now = qx_clock::now_sec();
    c.haveNow = true;
  }
  r.gmt_start = c.now;
  r.gmt_end = c.now;
  c.report->count(&DumpCounters::ipv6_records);
  c.out6(r);
}

// Which family a record of a template with IPv6 fields belongs to: the IP
// version field when it says 4 or 6, else the address family that is set
// (IPv4 when neither or both are).
bool is_ipv6_record(const templ_S* t, const transfer_S& pk, const Record6Fields& a) {
  if (!t->eligible) return true;
  if (a.ipver == 6) return true;
  if (a.ipver == 4) return false;
  if (pk.source != 0 || pk.dest != 0) return false;
  return !a.src.zero() || !a.dst.zero();
}

// One decoded record to its family's path. A template without IPv6 fields
// takes the IPv4 path alone, exactly as it always did.
inline void route(DecodeCtx& c, const templ_S* t, transfer_S& pk, size_t p, size_t len) {
  if (t->src6 == kNoField) {
    emit(c, pk);
    return;
  }
  Record6Fields a;
  const bool have6 = templ_fields6(t, *c.rd, p, len, &a);
  if (!have6 || !t->eligible6 || !is_ipv6_record(t, pk, a)) {
    if (t->eligible) emit(c, pk);
    else c.report->count(&DumpCounters::ineligible_template);
    return;
  }
  if (!c.out6) {
    c.report->count(&DumpCounters::ineligible_template);
    return;
  }
  emit6(c, pk, a);
}

// Decodes the records of a data set or flowset in [start, end) through the
// exporter's template with this ID. Returns the records the set holds (for
// IPFIX sequence accounting), decoded or not: 0 without a template.
uint32_t data_set(DecodeCtx& c, const ipTempl_S* e, uint32_t id, size_t start, size_t end) {
  const templ_S* t = v9_find_template(e, id);
  if (t == nullptr || (!t->variable && t->totalLength <= 0)) {
    // without a layout its records cannot even be counted
    c.report->count(&DumpCounters::unknown_template);
    return 0;
  }
  const ByteReader& r = *c.rd;
  if (!t->eligible && !(t->eligible6 && c.out6)) {
    const uint32_t n = templ_count_records(t, r, start, end);
    c.report->count(&DumpCounters::ineligible_template, n);
    return n;
  }
  transfer_S pk;
  // Fixed-layout plan reads reach up to 8 bytes before a record (see
  // templ_decode_fixed); records lie past a 16- or 20-byte header.
  if (start < 8) return 0;
  uint32_t n = 0;
  if (!t->variable) {
    if (t->totalLength <= 0) return 0;
    const size_t recLen = static_cast<size_t>(t->totalLength);
    for (size_t p = start; recLen <= end - p; p += recLen) {
      if (!r.has(p, recLen)) break;  // end lies inside the datagram; belt and braces
      // a fresh record each time: no field of one flow may leak into the next
      templ_decode_fixed(t, r, p, &pk);
      route(c, t, pk, p, recLen);
      ++n;
    }
    return n;
  }
  const size_t least = static_cast<size_t>(t->totalLength);
  for (size_t p = start; end - p >= least;) {
    const size_t len = templ_decode_var(t, r, p, end, &pk);
    if (len == 0) break;  // a length running past the set ends it
    route(c, t, pk, p, len);
    ++n;
    p += len;
  }
  return n;
}

// Rebuilds the template ID index from templates[] (after a removal).
void templ_index_rebuild(ipTempl_S* e) {
  memset(e->templIndex, 0, kTemplIndexSlots * sizeof(uint16_t));
  for (int k = 0; k < e->templateCount; ++k)
    templ_index_add(e, static_cast<uint32_t>(e->templates[k]->templateId), k);
}

// Drops the exporter's template with this ID, if cached; the others keep
// their order of arrival.
void remove_template(ipTempl_S* e, uint32_t id) {
  const templ_S* t = v9_find_template(e, id);
  if (t == nullptr) return;
  int k = 0;
  while (e->templates[k] != t) ++k;
  templ_free(e->templates[k]);
  for (; k + 1 < e->templateCount; ++k) e->templates[k] = e->templates[k + 1];
  e->templateCount -= 1;
  e->templates[e->templateCount] = nullptr;
  templ_index_rebuild(e);
}

void remove_all_templates(ipTempl_S* e) {
  for (int k = 0; k < e->templateCount; ++k) {
    templ_free(e->templates[k]);
    e->templates[k] = nullptr;
  }
  e->templateCount = 0;
  memset(e->templIndex, 0, kTemplIndexSlots * sizeof(uint16_t));
}

// Stores or replaces the template with this ID. n > maxTemplateFields: a
// layout we cannot hold whole is never used cut short, and the old layout
// of this ID is gone too, since the exporter has replaced it.
void store_template(ipTempl_S* e, uint32_t id, const FieldSpec* f, int n, bool ipfix,
                    const DecodeReport& report) {
  templ_S* old = v9_find_template(e, id);
  if (n > maxTemplateFields) {
    if (old != nullptr) {
      templ_S* empty = templ_build(static_cast<uint16_t>(id), f, 0, ipfix);
      if (empty == nullptr) {
        remove_template(e, id);
        return;
      }
      for (int k = 0; k < e->templateCount; ++k)
        if (e->templates[k] == old) e->templates[k] = empty;
      templ_free(old);
    }
    return;
  }
  if (old == nullptr && e->templateCount >= maxTemplatesPerIP) {
    if (report.allow(MessageLimiter::kTooManyTemplates, e->routerAddr, e->sourceId))
      printf("Exceeding max templates number of %d\n", maxTemplatesPerIP);
    return;
  }
  templ_S* t = templ_build(static_cast<uint16_t>(id), f, n, ipfix);
  if (t == nullptr) {
    fprintf(stderr, "out of memory\n");
    return;
  }
  if (old != nullptr) {
    for (int k = 0; k < e->templateCount; ++k)
      if (e->templates[k] == old) e->templates[k] = t;
    templ_free(old);
    return;
  }
  e->templates[e->templateCount] = t;
  templ_index_add(e, id, e->templateCount);
  e->templateCount += 1;
}

void template_flowset(ipTempl_S* e, const ByteReader& r, size_t start, size_t end,
                      const DecodeReport& report) {
  FieldSpec fields[maxTemplateFields];
  size_t p = start;
  while (end - p >= 4) {
    uint32_t id = r.u16_at(p);
    uint32_t n = r.u16_at(p + 2);
    size_t recLen = 4 + 4 * static_cast<size_t>(n);
    if (recLen > end - p) return;  // the rest is padding
    const uint32_t kept = n < static_cast<uint32_t>(maxTemplateFields) ? n : maxTemplateFields;
    for (uint32_t i = 0; i < kept; ++i)
      fields[i] = FieldSpec{static_cast<uint16_t>(r.u16_at(p + 4 + 4 * i)),
                            static_cast<uint16_t>(r.u16_at(p + 6 + 4 * i))};
    store_template(e, id, fields, static_cast<int>(n), false, report);
    p += recLen;
  }
}

// A datagram from an exporter the table has no room for: dropped, counted,
// and its source named once per interval, so that an operator can see who
// is missing.
void refuse_exporter(const DecodeReport& report, uint32_t addr) {
  report.count(&DumpCounters::exporter_table_full);
  if (report.allow(MessageLimiter::kExporterTableFull, addr))
    printf("exporter table full: datagrams from %u.%u.%u.%u dropped\n", addr >> 24,
           (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF);
}

// Finds or creates the exporter entry; -1 when the datagram is to be dropped.
// Counts the packet, and for v9 its gap, for the dump header.
int exporter_for(V9State& st, uint32_t addr, uint32_t sid, uint32_t seq, uint32_t version) {
  int idx = v9_find_exporter(st, addr, sid, version);
  if (idx >= 0) {
    ipTempl_S& e = st.ipTemplHashMap[idx];
    e.pktCount = static_cast<int32_t>(static_cast<uint32_t>(e.pktCount) + 1u);
    if (version == 10) return idx;  // gaps: ipfix_count_gap, once the records are known
    if (e.lastSeq != 0) {
      // a late or repeated packet lowers the sum (wraps in 32 bits)
      e.lostCount = static_cast<int32_t>(static_cast<uint32_t>(e.lostCount) + (seq - e.lastSeq - 1u));
    }
    e.lastSeq = seq;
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
  e.version = static_cast<uint8_t>(version);
  e.templates = static_cast<templ_S**>(mem);
  e.templIndex = reinterpret_cast<uint16_t*>(static_cast<char*>(mem) +
                                             maxTemplatesPerIP * sizeof(templ_S*));
  st.numRouter += 1;
  exp_index_add(st, addr, sid, version, idx);
  if (st.stats.ExportLossList != nullptr && idx < maxExpLossCount) {
    init(&st.stats.ExportLossList[idx], addr, sid, 0, 0, 1);
    st.stats.ExpLossCount = st.numRouter;
  }
  return idx;
}

// The dump header's gap count for an IPFIX message of n data records: gaps
// count records, measured from the highest message so far and its records;
// a late message gives its records back. As for v9, a new exporter's first
// message is not counted and the second one only sets the reference.
void ipfix_count_gap(ipTempl_S* e, uint32_t seq, uint32_t n, bool isNew) {
  if (isNew) return;
  if (!e->haveSeq) {
    e->haveSeq = 1;
  } else {
    const uint32_t d = seq - (e->lastSeq + e->lastRecords);
    if (static_cast<int32_t>(d) < 0) {
      e->lostCount = static_cast<int32_t>(static_cast<uint32_t>(e->lostCount) - n);
      return;
    }
    e->lostCount = static_cast<int32_t>(static_cast<uint32_t>(e->lostCount) + d);
  }
  e->lastSeq = seq;
  e->lastRecords = n;
}

// The sets of one IPFIX message, applied to its exporter.
class IpfixApply : public IpfixVisitor {
 public:
  IpfixApply(DecodeCtx& c, ipTempl_S* e) : c_(c), e_(e) {}
  uint32_t records() const { return records_; }

  void on_template(uint16_t id, const FieldSpec* f, int n) override {
    store_template(e_, id, f, n, true, *c_.report);
  }
  void on_template_too_long(uint16_t id) override {
    store_template(e_, id, nullptr, maxTemplateFields + 1, true, *c_.report);
  }
  // Data under an options template's ID are no flow records: whatever flow
  // template held the ID before is replaced.
  void on_options_template(uint16_t id) override { remove_template(e_, id); }
  void on_withdraw(uint16_t id) override { remove_template(e_, id); }
  void on_withdraw_all() override { remove_all_templates(e_); }
  void on_data_set(uint16_t id, size_t start, size_t end) override {
    records_ += data_set(c_, e_, id, start, end);
  }

 private:
  DecodeCtx& c_;
  ipTempl_S* e_;
  uint32_t records_ = 0;
};

void ipfix_decode(V9State& st, const ByteReader& r, uint32_t srcaddr, RecordSink sink,
                  RecordSink6 sink6) {
  IpfixHeader h;
  size_t msgEnd = 0;
  if (!ipfix_header(r, &h, &msgEnd)) {
    st.report.count(&DumpCounters::malformed);
    return;
  }
  const bool isNew = v9_find_exporter(st, srcaddr, h.domain, 10) < 0;
  const int idx = exporter_for(st, srcaddr, h.domain, h.sequence, 10);
  if (idx < 0) {
    refuse_exporter(st.report, srcaddr);
    return;
  }
  // the header names the latest exporter whose datagram was taken in
  st.routerIPtemp = srcaddr;
  ipTempl_S* e = &st.ipTemplHashMap[idx];
  DecodeCtx c(&r, sink, &st.report, sink6);
  IpfixApply apply(c, e);
  ipfix_walk(r, msgEnd, apply);
  ipfix_count_gap(e, h.sequence, apply.records(), isNew);
  if (st.stats.ExportLossList != nullptr && idx < st.stats.ExpLossCount)
    procNewPacket(&st.stats.ExportLossList[idx], 10, h.sequence, apply.records());
}

}  // namespace

int v9_find_exporter(const V9State& st, uint32_t routerAddr, uint32_t sourceId, uint32_t version) {
  if (st.ipTemplHashMap == nullptr) return -1;
  for (uint32_t s = exp_slot(routerAddr, sourceId, version);; s = (s + 1) & (kExpIndexSlots - 1)) {
    uint32_t v = st.expIndex[s];
    if (v == 0) return -1;
    const ipTempl_S& e = st.ipTemplHashMap[v - 1];
    if (e.routerAddr == routerAddr && e.sourceId == sourceId && e.version == version)
      return static_cast<int>(v - 1);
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
      for (int k = 0; k < e.templateCount; ++k) templ_free(e.templates[k]);
      free(e.templates);  // also holds the template index
    }
    free(st.ipTemplHashMap);
  }
  st.ipTemplHashMap = nullptr;
  st.numRouter = 0;
  memset(st.expIndex, 0, sizeof(st.expIndex));
}

size_t v9_template_bytes(const V9State& st) {
  size_t n = 0;
  if (st.ipTemplHashMap == nullptr) return 0;
  for (int i = 0; i < st.numRouter; ++i)
    for (int k = 0; k < st.ipTemplHashMap[i].templateCount; ++k)
      n += templ_bytes(st.ipTemplHashMap[i].templates[k]);
  return n;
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
                  RecordSink sink, RecordSink6 sink6) {
  const DecodeReport& report = st.report;
  if (buf == nullptr) {
    report.count(&DumpCounters::malformed);
    return;
  }
  const ByteReader r(buf, len);
  uint32_t version = 0;
  if (r.u16(0, &version) && version == 10) {
    ipfix_decode(st, r, srcaddr, sink, sink6);
    return;
  }
  if (len < kHeaderLen) {
    report.count(&DumpCounters::malformed);
    return;
  }
  if (version != 9) {
    report.count(&DumpCounters::unsupported_version);
    if (report.allow(MessageLimiter::kUnsupportedVersion, srcaddr, 0, version))
      printf("The Cisco netflow version %d is not supported.\n", static_cast<int>(version));
    return;
  }
  const uint32_t count = r.u16_at(2);
  const uint32_t seq = r.u32_at(12);
  const uint32_t sid = r.u32_at(16);

  int idx = exporter_for(st, srcaddr, sid, seq, 9);
  if (idx < 0) {
    refuse_exporter(report, srcaddr);
    return;
  }
  // the header names the latest exporter whose datagram was taken in
  st.routerIPtemp = srcaddr;
  if (st.stats.ExportLossList != nullptr && idx < st.stats.ExpLossCount)
    procNewPacket(&st.stats.ExportLossList[idx], 9, seq, count);
  ipTempl_S* e = &st.ipTemplHashMap[idx];

  DecodeCtx c(&r, sink, &report, sink6);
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
      data_set(c, e, id, start, end);
    // options templates (1) and the reserved IDs 2..255 carry nothing we keep
    off = end;
  }
}

V9State::~V9State() {
  clear_templates(*this);
  export_stats_release(stats);
}
