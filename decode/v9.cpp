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
#include "decode/exporter.h"
#include "decode/exporter_stats.h"
#include "decode/ipfix.h"
#include "decode/sampling.h"
#include "base/record_sink.h"

namespace {

constexpr size_t kHeaderLen = 20;
constexpr size_t kFlowsetHeaderLen = 4;
constexpr uint32_t kTemplateFlowset = 0;
constexpr uint32_t kOptionsTemplateFlowset = 1;
constexpr uint32_t kFirstDataFlowset = 256;

// Exporter index (V9State::exporter_index): open addressing over the exporter
// table, keyed by source address, source ID (observation domain) and
// version. Entries are only ever appended (and all dropped at once), so
// probing needs no tombstones. Slot value: entry index + 1.

inline uint32_t exp_slot(uint32_t addr, uint32_t sid, uint32_t version) {
  uint64_t h = ((static_cast<uint64_t>(addr) << 32 | sid) ^ version) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> 53) & (kExporterIndexSlots - 1);
}

void exp_index_add(V9State& st, uint32_t addr, uint32_t sid, uint32_t version, int idx) {
  for (uint32_t s = exp_slot(addr, sid, version);; s = (s + 1) & (kExporterIndexSlots - 1)) {
    if (st.exporter_index[s] == 0) {
      st.exporter_index[s] = static_cast<uint16_t>(idx + 1);
      return;
    }
  }
}

// Per-datagram decode state.
struct DecodeCtx {
  DecodeCtx(const ByteReader* r, RecordSink s, const DecodeReport* rep, RecordSink6 s6,
            const V9State* state)
      : rd(r), out(s), report(rep), out6(s6), st(state) {}
  const ByteReader* rd;
  bool have_now = false;
  uint32_t now = 0;
  RecordBatch out;  // the datagram's records, handed on together
  const DecodeReport* report;
  RecordSink6 out6;
  const V9State* st;
};

// "exporter A domain D: " for sampling messages.
std::string exporter_text(const ExporterEntry& e) {
  return "exporter " + ipv4_text(e.exporter_addr) + " domain " + std::to_string(e.source_id) + ": ";
}

// Whether the exporter's message of this kind is to be printed in this
// interval (once).
bool first_in_interval(const V9State& st, ExporterEntry& e, ExporterEntry::Message m) {
  if (e.messaged[m] == st.interval + 1) return false;
  e.messaged[m] = st.interval + 1;
  return true;
}

// Sampling on: the rate of each record of one data set, and what it is
// counted as. The answer depends on few things besides the exporter and
// the template (the record's sampling fields, its input interface where
// the exporter has per-interface rates), so it is decided once per set when
// no record can change it, and otherwise kept and reused while the facts
// that decide it repeat. Records are counted by the run of records each
// answer served, and the counts go to the report once, when the set is done.
class SetSampling {
 public:
  // How the records of the set are taken.
  enum Plan : uint8_t {
    kAsSent,     // one answer (if any), a rate of 1
    kScaled,     // one answer: every record times rate()
    kBySampler,  // fixed layout whose one sampling field is the sampler ID
    kByRecord,   // the facts of each record
  };

  SetSampling(DecodeCtx& c, ExporterEntry& e, const FlowTemplate* t)
      : c_(c), e_(e), t_(t), per_interface_(e.samplers.has(SamplerScope::Interface)) {
    const ConfiguredRates& conf = e.configured;
    // an unsampled exporter's records stay as sent
    if (!(t->sampling_count != 0 || e.samplers.any() || conf.forced != 0 || conf.fallback != 0))
      return;
    if (t->sampling_count == 0 && !per_interface_) {
      // without sampling fields or per-interface rates one answer serves
      // the whole set (and such a record never says it was sampled, so the
      // answer prints nothing)
      set_memo(resolve(Facts{}), Facts{});
      plan_ = memo_drops_ ? kByRecord : memo_.rate != 1 ? kScaled : kAsSent;
      return;
    }
    plan_ = kByRecord;
    if (t->sampling_count == 1 && !t->variable) {
      const SamplingStep* st = t->sampling_steps();
      if ((st->field == kSfSamplerId || st->field == kSfSelectorId) && st->len <= st->pos &&
          st->pos <= t->total_length) {
        id_end_ = st->pos;
        id_mask_ = templ_tail_mask(st->len);
        if (per_interface_) {
          // the input interface as the decode will store it (0 without one)
          const TemplStep* s = t->steps();
          for (const TemplStep* e = s + t->step_count; s != e; ++s)
            if (s->dest == offsetof(FlowRecord, snmpin)) in_step_ = s;
        }
        plan_ = kBySampler;
      }
    }
  }
  ~SetSampling() {
    close_run();
    const DecodeReport& rep = *c_.report;
    if (scaled_ != 0) rep.count(&DumpCounters::scaled, scaled_);
    if (counted_[kForced] != 0) rep.count(&DumpCounters::rate_forced, counted_[kForced]);
    if (counted_[kDefault] != 0) rep.count(&DumpCounters::rate_default, counted_[kDefault]);
    if (counted_[kUnknown] != 0) rep.count(&DumpCounters::rate_unknown, counted_[kUnknown]);
  }
  SetSampling(const SetSampling&) = delete;
  SetSampling& operator=(const SetSampling&) = delete;

  Plan plan() const { return plan_; }
  // kScaled: the set's one rate.
  double rate() const { return memo_.rate; }
  // kAsSent, kScaled: n records of the set were taken.
  void took(uint32_t n) { run_ += n; }

  // kBySampler, before the record at p is decoded: true with *rate when
  // the last answer serves it, which is while the sampler ID repeats (and
  // so does the input interface, where that counts); else *sid for
  // sampler_changed.
  bool reuse(size_t p, double* rate, uint64_t* sid) {
    *sid = templ_fixed_tail(*c_.rd, p, id_end_, id_mask_);
    const uint32_t in = in_step_ != nullptr ? templ_fixed_field(*in_step_, *c_.rd, p) : 0;
    if (!reuse_ || *sid != memo_facts_.sid || in != memo_facts_.snmpin) return false;
    ++run_;
    *rate = memo_.rate;
    return true;
  }

  // kBySampler, a decoded record the last answer does not serve:
  // multiplies it by its rate. False when it is to be dropped. Its facts
  // are its sampler ID (none when 0) and, where it counts, its interface.
  [[gnu::noinline]] bool sampler_changed(FlowRecord& pk, uint64_t sid) {
    Facts k;
    k.has_source_id = sid != 0;
    k.sid = sid;
    if (per_interface_) k.snmpin = pk.snmpin;
    if (!have_memo_ || !(k == memo_facts_)) set_memo(resolve(k), k);
    ++run_;
    if (memo_drops_) return false;
    pk.bytecount *= memo_.rate;
    pk.pktcount *= memo_.rate;
    return true;
  }

  // kByRecord: multiplies the record at p of len bytes by its rate. False
  // when it is to be dropped (sampled, of no known rate, --sampling-unknown
  // drop).
  [[gnu::noinline]] bool apply_by_record(FlowRecord& pk, size_t p, size_t len) {
    Facts k;
    if (t_->sampling_count != 0) {
      SamplingFields f;
      if (templ_sampling_fields(t_, *c_.rd, p, len, &f)) {
        k.has_source_id = f.sampler(&k.sid);
        k.own = sampling_rate_of(f);
      }
    }
    if (per_interface_) k.snmpin = pk.snmpin;
    if (!have_memo_ || !(k == memo_facts_)) set_memo(resolve(k), k);
    ++run_;
    if (memo_drops_) return false;
    pk.bytecount *= memo_.rate;
    pk.pktcount *= memo_.rate;
    return true;
  }

 private:
  enum Kind : uint8_t { kAnnounced, kForced, kDefault, kUnknown, kUnsampled, kKinds };
  struct Answer {
    double rate = 1;
    Kind kind = kUnsampled;
  };
  // What decides a record's rate besides its exporter and template.
  struct Facts {
    bool has_source_id = false;
    uint64_t sid = 0;
    uint32_t snmpin = 0;  // only when the exporter has per-interface rates
    RateFinding own;
    bool operator==(const Facts& o) const {
      return has_source_id == o.has_source_id && sid == o.sid && snmpin == o.snmpin &&
             own.kind == o.own.kind && own.rate == o.own.rate;
    }
  };

  // The records the last answer served are counted as it says.
  void close_run() {
    counted_[memo_.kind] += run_;
    if (memo_.rate != 1) scaled_ += run_;
    run_ = 0;
  }
  void set_memo(const Answer& a, const Facts& k) {
    close_run();
    memo_ = a;
    memo_facts_ = k;
    have_memo_ = true;
    memo_drops_ = a.kind == kUnknown && c_.st->sampling.drop_unknown;
    // a record to drop takes the slow way
    reuse_ = !memo_drops_;
  }

  // The rate, in this order: forced by the rates file; the record's own;
  // its sampler's; its input interface's; its template's; the exporter's;
  // the rates file's default; else unknown (when the record says it was
  // sampled) or unsampled.
  Answer resolve(const Facts& k) {
    const ConfiguredRates& conf = e_.configured;
    const SamplingPolicy& pol = c_.st->sampling;
    const SamplingRateLine* line = nullptr;
    if (conf.per_sampler && k.has_source_id) line = pol.rates->find(e_.exporter_addr, e_.source_id, &k.sid, true);
    if (line != nullptr) return {line->rate, kForced};
    if (conf.forced != 0) return {conf.forced, kForced};
    if (k.own.kind == RateFinding::kRate) return {k.own.rate, kAnnounced};
    const SamplerTable& st = e_.samplers;
    double r = 0;
    if (k.has_source_id && (r = st.find(SamplerScope::Sampler, k.sid)) != 0) return {r, kAnnounced};
    if (per_interface_ && (r = st.find(SamplerScope::Interface, k.snmpin)) != 0)
      return {r, kAnnounced};
    if (st.has(SamplerScope::Template) &&
        (r = st.find(SamplerScope::Template, t_->template_id)) != 0)
      return {r, kAnnounced};
    if ((r = st.find(SamplerScope::Exporter, 0)) != 0) return {r, kAnnounced};
    if (conf.per_sampler && k.has_source_id)
      line = pol.rates->find(e_.exporter_addr, e_.source_id, &k.sid, false);
    if (line != nullptr) return {line->rate, kDefault};
    if (conf.fallback != 0) return {conf.fallback, kDefault};
    if (!k.has_source_id && k.own.kind == RateFinding::kNone) return {1, kUnsampled};
    // it says it was sampled, and no rate is known yet (options may come
    // later): never buffered
    if (first_in_interval(*c_.st, e_, ExporterEntry::kRateUnknown))
      printf("%ssampled records of no known rate %s\n", exporter_text(e_).c_str(),
             pol.drop_unknown ? "dropped" : "kept unscaled");
    return {1, kUnknown};
  }

  DecodeCtx& c_;
  ExporterEntry& e_;
  const FlowTemplate* t_;
  const bool per_interface_;
  Plan plan_ = kAsSent;
  // kBySampler: where the sampler ID ends in the record, and its bytes
  uint16_t id_end_ = 0;
  uint64_t id_mask_ = 0;
  const TemplStep* in_step_ = nullptr;  // where the input interface lies, where it counts
  bool have_memo_ = false;
  bool memo_drops_ = false;
  // kBySampler: the last answer serves the next record of the same facts,
  // which for a layout whose one sampling field is the sampler ID are that
  // ID (0: none) and, where it counts, the input interface
  bool reuse_ = false;
  Facts memo_facts_;
  Answer memo_;
  uint64_t run_ = 0;  // records the last answer served, not yet counted
  uint64_t scaled_ = 0;
  uint64_t counted_[kKinds] = {};
};

// Hands on a decoded record with the time of its datagram.
void emit(DecodeCtx& c, FlowRecord& pk) {
  if (!c.have_now) {
    c.now = qx_clock::now_sec();
    c.have_now = true;
  }
  pk.gmt_start = c.now;
  pk.gmt_end = c.now;
  c.out.add(pk);
}

// Hands on a decoded IPv6 record with the time of its datagram.
void emit6(DecodeCtx& c, const FlowRecord& pk, const Record6Fields& a) {
  FlowRecord6 r;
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
  if (!c.have_now) {
    c.now = qx_clock::now_sec();
    c.have_now = true;
  }
  r.gmt_start = c.now;
  r.gmt_end = c.now;
  c.report->count(&DumpCounters::ipv6_records);
  c.out6(r);
}

// Which family a record of a template with IPv6 fields belongs to: the IP
// version field when it says 4 or 6, else the address family that is set
// (IPv4 when neither or both are).
bool is_ipv6_record(const FlowTemplate* t, const FlowRecord& pk, const Record6Fields& a) {
  if (!t->eligible) return true;
  if (a.ipver == 6) return true;
  if (a.ipver == 4) return false;
  if (pk.source != 0 || pk.dest != 0) return false;
  return !a.src.zero() || !a.dst.zero();
}

// One decoded record to its family's path. A template without IPv6 fields
// takes the IPv4 path alone: the IPv4 series' dump files do not depend on
// whether an IPv6 series is kept.
inline void route(DecodeCtx& c, const FlowTemplate* t, FlowRecord& pk, size_t p, size_t len) {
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

// Decodes the records of a set in [start, end), which starts at least 8
// bytes into the datagram, through an eligible template, sampled as the
// set's plan says (s null: sampling off). Returns the records decoded.
template <SetSampling::Plan P>
uint32_t decode_records(DecodeCtx& c, const FlowTemplate* t, size_t start, size_t end,
                        SetSampling* s) {
  const ByteReader& r = *c.rd;
  FlowRecord pk;
  uint32_t n = 0;
  // the set's one rate, decided before its records are read
  const double rate = P == SetSampling::kScaled ? s->rate() : 1;
  if (!t->variable) {
    if (t->total_length <= 0) return 0;
    const size_t record_len = static_cast<size_t>(t->total_length);
    for (size_t p = start; record_len <= end - p; p += record_len) {
      if (!r.has(p, record_len)) break;  // end lies inside the datagram; belt and braces
      // a fresh record each time: no field of one flow may leak into the next
      ++n;
      if constexpr (P == SetSampling::kAsSent) {
        templ_decode_fixed(t, r, p, &pk);
      } else if constexpr (P == SetSampling::kScaled) {
        templ_decode_fixed(t, r, p, &pk, rate);
      } else if constexpr (P == SetSampling::kBySampler) {
        double by = 1;
        uint64_t sid = 0;
        if (s->reuse(p, &by, &sid)) {
          templ_decode_fixed(t, r, p, &pk, by);
        } else {
          templ_decode_fixed(t, r, p, &pk);
          if (!s->sampler_changed(pk, sid)) continue;
        }
      } else {
        templ_decode_fixed(t, r, p, &pk);
        if (!s->apply_by_record(pk, p, record_len)) continue;
      }
      route(c, t, pk, p, record_len);
    }
  } else {
    const size_t least = static_cast<size_t>(t->total_length);
    for (size_t p = start; end - p >= least;) {
      const size_t len = templ_decode_var(t, r, p, end, &pk);
      if (len == 0) break;  // a length running past the set ends it
      ++n;
      if constexpr (P == SetSampling::kScaled) {
        pk.bytecount *= rate;
        pk.pktcount *= rate;
      }
      // (a variable layout is never decoded by sampler ID alone)
      if (P < SetSampling::kBySampler || s->apply_by_record(pk, p, len)) route(c, t, pk, p, len);
      p += len;
    }
  }
  if constexpr (P == SetSampling::kAsSent || P == SetSampling::kScaled)
    if (s != nullptr) s->took(n);
  return n;
}

// Decodes the records of a data set or flowset in [start, end) through the
// exporter's template with this ID. Returns the records the set holds (for
// IPFIX sequence accounting), decoded or not: 0 without a template.
uint32_t data_set(DecodeCtx& c, ExporterEntry& e, uint32_t id, size_t start, size_t end) {
  const FlowTemplate* t = e.find_template(id);
  if (t == nullptr || (!t->variable && t->total_length <= 0)) {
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
  // Fixed-layout plan reads reach up to 8 bytes before a record (see
  // templ_decode_fixed); records lie past a 16- or 20-byte header.
  if (start < 8) return 0;
  if (!c.st->sampling.on) return decode_records<SetSampling::kAsSent>(c, t, start, end, nullptr);
  SetSampling s(c, e, t);
  switch (s.plan()) {
    case SetSampling::kAsSent: return decode_records<SetSampling::kAsSent>(c, t, start, end, &s);
    case SetSampling::kScaled: return decode_records<SetSampling::kScaled>(c, t, start, end, &s);
    case SetSampling::kBySampler:
      return decode_records<SetSampling::kBySampler>(c, t, start, end, &s);
    case SetSampling::kByRecord: break;
  }
  return decode_records<SetSampling::kByRecord>(c, t, start, end, &s);
}

// The scope of an announcement as messages name it.
std::string scope_text(const OptionsRecord& o) {
  switch (o.scope) {
    case OptionsScope::Sampler: return "sampler " + std::to_string(o.scope_id) + " ";
    case OptionsScope::Interface: return "interface " + std::to_string(o.scope_id) + " ";
    case OptionsScope::Template: return "template " + std::to_string(o.scope_id) + " ";
    default: return "";
  }
}

// What an options record announces, taken in (sampling on only).
void learn_options(DecodeCtx& c, ExporterEntry& e, OptionsRecord& o) {
  uint64_t sid = 0;
  if (o.fields.sampler(&sid)) {
    o.scope = OptionsScope::Sampler;
    o.scope_id = sid;
  }
  const RateFinding f = sampling_rate_of(o.fields);
  if (f.kind == RateFinding::kNone) return;  // nothing about sampling (or a rate of 0)
  const V9State& st = *c.st;
  std::string why;
  if (f.kind == RateFinding::kIgnored) {
    why = f.time_based ? "time-based sampling cannot be renormalized"
          : f.algorithm != 0 ? "sampling algorithm " + std::to_string(f.algorithm) +
                                   " cannot be renormalized"
                             : "a rate below 1 cannot be a multiplier";
  } else if (o.scope == OptionsScope::Other) {
    why = "a scope that places the rate on no record";
  } else {
    SamplerScope scope = SamplerScope::Exporter;
    if (o.scope == OptionsScope::Sampler) scope = SamplerScope::Sampler;
    if (o.scope == OptionsScope::Interface) scope = SamplerScope::Interface;
    if (o.scope == OptionsScope::Template) scope = SamplerScope::Template;
    const uint64_t id = scope == SamplerScope::Exporter ? 0 : o.scope_id;
    double old = 0;
    switch (e.samplers.learn(scope, id, f.rate, &old)) {
      case SamplerTable::kNew:
        printf("%s%srate 1:%s learned\n", exporter_text(e).c_str(), scope_text(o).c_str(),
               rate_text(f.rate).c_str());
        return;
      case SamplerTable::kChanged:
        if (first_in_interval(st, e, ExporterEntry::kRateChanged))
          printf("%s%srate 1:%s learned (was 1:%s)\n", exporter_text(e).c_str(),
                 scope_text(o).c_str(), rate_text(f.rate).c_str(), rate_text(old).c_str());
        return;
      case SamplerTable::kSame:
        return;
      case SamplerTable::kFull:
        why = "more than " + std::to_string(SamplerTable::kMaxEntries) + " rates";
        break;
    }
  }
  c.report->count(&DumpCounters::options_ignored);
  if (first_in_interval(st, e, ExporterEntry::kOptionsIgnored))
    printf("%s%s%s, options ignored\n", exporter_text(e).c_str(), scope_text(o).c_str(),
           why.c_str());
}

// Reads the options records of a set in [start, end) through the exporter's
// options template with this ID. The records read (for IPFIX sequence
// accounting); -1 when no options template has the ID.
int64_t options_set(DecodeCtx& c, ExporterEntry& e, uint32_t id, size_t start, size_t end) {
  const OptionsTemplate* t = e.find_options_template(id);
  if (t == nullptr) return -1;
  if (!t->variable && t->total_length <= 0) return 0;
  const ByteReader& r = *c.rd;
  const size_t least = static_cast<size_t>(t->total_length);
  uint32_t n = 0;
  OptionsRecord o;
  for (size_t p = start; end - p >= least && end - p > 0;) {
    const size_t len = options_record(*t, r, p, end, &o);
    if (len == 0) break;  // shorter than its template: the set ends (padding)
    ++n;
    if (c.st->sampling.on) learn_options(c, e, o);
    p += len;
  }
  c.report->count(&DumpCounters::options_records, n);
  return n;
}

// A set or flowset of records under a template ID: flow records or options
// records. The records it holds, as for data_set.
uint32_t records_set(DecodeCtx& c, ExporterEntry& e, uint32_t id, size_t start, size_t end) {
  const int64_t n = options_set(c, e, id, start, end);
  if (n >= 0) return static_cast<uint32_t>(n);
  return data_set(c, e, id, start, end);
}

void template_flowset(ExporterEntry& e, const ByteReader& r, size_t start, size_t end,
                      const DecodeReport& report) {
  FieldSpec fields[kMaxTemplateFields];
  size_t p = start;
  while (end - p >= 4) {
    uint32_t id = r.u16_at(p);
    uint32_t n = r.u16_at(p + 2);
    size_t record_len = 4 + 4 * static_cast<size_t>(n);
    if (record_len > end - p) return;  // the rest is padding
    const uint32_t kept = n < static_cast<uint32_t>(kMaxTemplateFields) ? n : kMaxTemplateFields;
    for (uint32_t i = 0; i < kept; ++i)
      fields[i] = FieldSpec{static_cast<uint16_t>(r.u16_at(p + 4 + 4 * i)),
                            static_cast<uint16_t>(r.u16_at(p + 6 + 4 * i))};
    e.store_template(id, fields, static_cast<int>(n), false, report);
    p += record_len;
  }
}

// v9 options templates (flowset 1): template ID, scope length and option
// length in bytes, then the scope fields (their own type numbering) and the
// option fields.
void options_template_flowset(ExporterEntry& e, const ByteReader& r, size_t start, size_t end,
                              const DecodeReport& report) {
  FieldSpec fields[kMaxTemplateFields];
  size_t p = start;
  while (end - p >= 6) {
    const uint32_t id = r.u16_at(p);
    const uint32_t scope_len = r.u16_at(p + 2);
    const uint32_t options_len = r.u16_at(p + 4);
    const size_t record_len = 6 + static_cast<size_t>(scope_len) + options_len;
    if (record_len > end - p) return;  // the rest is padding
    if (scope_len % 4 != 0 || options_len % 4 != 0) return;  // not a layout: the set ends
    const uint32_t n = (scope_len + options_len) / 4;
    if (id >= kFirstDataFlowset) {
      if (n > static_cast<uint32_t>(kMaxTemplateFields)) {
        e.remove_template(id);  // a layout we cannot hold replaces the old one
      } else {
        for (uint32_t i = 0; i < n; ++i)
          fields[i] = FieldSpec{static_cast<uint16_t>(r.u16_at(p + 6 + 4 * i)),
                                static_cast<uint16_t>(r.u16_at(p + 8 + 4 * i))};
        e.store_options_template(OptionsTemplate::build(static_cast<uint16_t>(id), fields,
                                                        static_cast<int>(n),
                                                        static_cast<int>(scope_len / 4), false),
                                 report);
      }
    }
    p += record_len;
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

// Finds or creates the exporter entry; null when the datagram is to be
// dropped. Counts the packet, and for v9 its gap, for the dump header.
ExporterEntry* exporter_for(V9State& st, uint32_t addr, uint32_t sid, uint32_t seq,
                            uint32_t version) {
  const int idx = v9_find_exporter(st, addr, sid, version);
  if (idx >= 0) {
    ExporterEntry& e = st.exporter(idx);
    e.packet_count = static_cast<int32_t>(static_cast<uint32_t>(e.packet_count) + 1u);
    if (version == 10) return &e;  // gaps: ipfix_count_gap, once the records are known
    if (e.last_seq != 0) {
      // a late or repeated packet lowers the sum (wraps in 32 bits)
      e.lost_count = static_cast<int32_t>(static_cast<uint32_t>(e.lost_count) + (seq - e.last_seq - 1u));
    }
    e.last_seq = seq;
    return &e;
  }
  return st.add_exporter(addr, sid, version);
}

// The dump header's gap count for an IPFIX message of n data records: gaps
// count records, measured from the highest message so far and its records;
// a late message gives its records back. As for v9, a new exporter's first
// message is not counted and the second one only sets the reference.
void ipfix_count_gap(ExporterEntry& e, uint32_t seq, uint32_t n, bool is_new) {
  if (is_new) return;
  if (!e.have_seq) {
    e.have_seq = true;
  } else {
    const uint32_t d = seq - (e.last_seq + e.last_records);
    if (static_cast<int32_t>(d) < 0) {
      e.lost_count = static_cast<int32_t>(static_cast<uint32_t>(e.lost_count) - n);
      return;
    }
    e.lost_count = static_cast<int32_t>(static_cast<uint32_t>(e.lost_count) + d);
  }
  e.last_seq = seq;
  e.last_records = n;
}

// The sets of one IPFIX message, applied to its exporter.
class IpfixApply : public IpfixVisitor {
 public:
  IpfixApply(DecodeCtx& c, ExporterEntry& e) : c_(c), e_(e) {}
  uint32_t records() const { return records_; }

  void on_template(uint16_t id, const FieldSpec* f, int n) override {
    e_.store_template(id, f, n, true, *c_.report);
  }
  void on_template_too_long(uint16_t id) override {
    e_.store_template(id, nullptr, kMaxTemplateFields + 1, true, *c_.report);
  }
  void on_options_template(uint16_t id, const FieldSpec* f, int n, int scope_count) override {
    if (f == nullptr) {
      e_.remove_template(id);  // a layout we cannot hold replaces the old one
      return;
    }
    e_.store_options_template(OptionsTemplate::build(id, f, n, scope_count, true), *c_.report);
  }
  void on_withdraw(uint16_t id) override { e_.remove_template(id); }
  void on_withdraw_all() override { e_.remove_all_templates(); }
  void on_withdraw_all_options() override { e_.remove_all_options_templates(); }
  void on_data_set(uint16_t id, size_t start, size_t end) override {
    records_ += records_set(c_, e_, id, start, end);
  }

 private:
  DecodeCtx& c_;
  ExporterEntry& e_;
  uint32_t records_ = 0;
};

void ipfix_decode(V9State& st, const ByteReader& r, uint32_t srcaddr, RecordSink sink,
                  RecordSink6 sink6) {
  IpfixHeader h;
  size_t message_end = 0;
  if (!ipfix_header(r, &h, &message_end)) {
    st.report.count(&DumpCounters::malformed);
    return;
  }
  const bool is_new = v9_find_exporter(st, srcaddr, h.domain, 10) < 0;
  ExporterEntry* e = exporter_for(st, srcaddr, h.domain, h.sequence, 10);
  if (e == nullptr) {
    refuse_exporter(st.report, srcaddr);
    return;
  }
  // the header names the latest exporter whose datagram was taken in
  st.latest_exporter_addr = srcaddr;
  DecodeCtx c(&r, sink, &st.report, sink6, &st);
  IpfixApply apply(c, *e);
  ipfix_walk(r, message_end, apply);
  ipfix_count_gap(*e, h.sequence, apply.records(), is_new);
  if (st.stats.kept) e->sequence.take_packet(10, h.sequence, apply.records());
}

}  // namespace

ExporterEntry* V9State::add_exporter(uint32_t addr, uint32_t sid, uint32_t version) {
  if (!created || exporter_count() >= kMaxExporterEntries) return nullptr;
  auto e = std::make_unique<ExporterEntry>(addr, sid, static_cast<uint8_t>(version));
  if (!e->ready()) {
    fprintf(stderr, "out of memory\n");
    return nullptr;
  }
  e->sequence.start(addr, sid, 0, 0, 1);
  e->configured.look_up(sampling, addr, sid);
  exporters.push_back(std::move(e));
  exp_index_add(*this, addr, sid, version, exporter_count() - 1);
  return exporters.back().get();
}

int v9_find_exporter(const V9State& st, uint32_t exporter_addr, uint32_t source_id, uint32_t version) {
  if (st.exporters.empty()) return -1;
  for (uint32_t s = exp_slot(exporter_addr, source_id, version);; s = (s + 1) & (kExporterIndexSlots - 1)) {
    uint32_t v = st.exporter_index[s];
    if (v == 0) return -1;
    const ExporterEntry& e = st.exporter(static_cast<int>(v - 1));
    if (e.exporter_addr == exporter_addr && e.source_id == source_id && e.version == version)
      return static_cast<int>(v - 1);
  }
}

int v9_tables_create(V9State& st) {
  clear_templates(st);
  st.exporters.reserve(kMaxExporterEntries);
  st.created = true;
  return 0;
}

void clear_templates(V9State& st) {
  st.exporters.clear();
  st.created = false;
  memset(st.exporter_index, 0, sizeof(st.exporter_index));
}

size_t v9_template_bytes(const V9State& st) {
  size_t n = 0;
  for (const auto& e : st.exporters) n += e->template_bytes();
  return n;
}

void v9_take_header_counts(V9State& st, int32_t* pr, int32_t* pl) {
  uint32_t packets = 0, lost = 0;
  for (const auto& e : st.exporters) {
    packets += static_cast<uint32_t>(e->packet_count);
    lost += static_cast<uint32_t>(e->lost_count);
    e->packet_count = 0;
    e->lost_count = 0;
  }
  st.interval += 1;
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

  ExporterEntry* ep = exporter_for(st, srcaddr, sid, seq, 9);
  if (ep == nullptr) {
    refuse_exporter(report, srcaddr);
    return;
  }
  ExporterEntry& e = *ep;
  // the header names the latest exporter whose datagram was taken in
  st.latest_exporter_addr = srcaddr;
  if (st.stats.kept) e.sequence.take_packet(9, seq, count);

  DecodeCtx c(&r, sink, &report, sink6, &st);
  size_t off = kHeaderLen;
  while (off < len) {
    uint32_t id, flen;
    if (!r.u16(off, &id) || !r.u16(off + 2, &flen)) return;
    if (flen < kFlowsetHeaderLen || !r.has(off, flen)) return;
    const size_t start = off + kFlowsetHeaderLen;
    const size_t end = off + flen;
    if (id == kTemplateFlowset)
      template_flowset(e, r, start, end, report);
    else if (id == kOptionsTemplateFlowset)
      options_template_flowset(e, r, start, end, report);
    else if (id >= kFirstDataFlowset)
      records_set(c, e, id, start, end);
    // the reserved IDs 2..255 carry nothing we keep
    off = end;
  }
}
