// Compact export templates: building the decode plan from a layout, and
// decoding records of variable layouts.
#include "decode/flow_template.h"

#include <cstdlib>
#include <new>

#include "decode/sampling.h"

namespace templ_detail {
const uint32_t kMaskLo[9] = {0,          0xFF,       0xFFFF,     0xFFFFFF,  0xFFFFFFFF,
                             0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
const uint32_t kMaskHi[9] = {0, 0, 0, 0, 0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF};
}  // namespace templ_detail

namespace {

constexpr uint8_t kVarStepLen = 255;

// Where a field type goes in the flow record; 0 when it has no place there.
inline uint8_t dest_of(uint32_t type) {
  switch (type) {
    case 1: return offsetof(FlowRecord, bytecount);
    case 2: return offsetof(FlowRecord, pktcount);
    case 4: return offsetof(FlowRecord, proto);
    case 5: return offsetof(FlowRecord, typsvc);
    case 7: return offsetof(FlowRecord, sourceport);
    case 8: return offsetof(FlowRecord, source);
    case 10: return offsetof(FlowRecord, snmpin);
    case 11: return offsetof(FlowRecord, destport);
    case 12: return offsetof(FlowRecord, dest);
    case 14: return offsetof(FlowRecord, snmpout);
    case 15: return offsetof(FlowRecord, nexthop);
    case 16: return offsetof(FlowRecord, asnsrc);
    case 17: return offsetof(FlowRecord, asndst);
    default: return 0;
  }
}
constexpr uint32_t kTypes = 18;  // stored types are below this

// Counters take the value whole, other targets its low 32 bits.
inline void store(char* base, const TemplStep& s, uint64_t v) {
  if (s.dest == offsetof(FlowRecord, bytecount) || s.dest == offsetof(FlowRecord, pktcount)) {
    const double d = static_cast<double>(v);
    memcpy(base + s.dest, &d, sizeof d);
  } else {
    const uint32_t w = static_cast<uint32_t>(v);
    memcpy(base + s.dest, &w, sizeof w);
  }
}

// Reads a variable-length field's length at *p (1 byte, or 255 then 2 bytes)
// and moves *p past it. False when the length or its field runs past end.
inline bool var_length(const ByteReader& r, size_t* p, size_t end, size_t* len) {
  uint32_t n;
  if (*p >= end || !r.u8(*p, &n)) return false;
  *p += 1;
  if (n == 255) {
    if (end - *p < 2 || !r.u16(*p, &n)) return false;
    *p += 2;
  }
  if (n > end - *p) return false;
  *len = n;
  return true;
}

// Walks one record of a variable layout; calls f(step, offset, length) for
// each step. The record's length, or 0 when it does not fit before end.
template <class F>
size_t walk_var(const FlowTemplate* t, const ByteReader& r, size_t p, size_t end, F&& f) {
  const uint16_t* len = t->lengths();
  const TemplStep* s = t->steps();
  const TemplStep* const se = s + t->step_count;
  const size_t start = p;
  for (uint32_t i = 0; i < t->field_count; ++i) {
    size_t n = len[i];
    if (n == kVarLength) {
      if (!var_length(r, &p, end, &n)) return 0;
    } else if (n > end - p) {
      return 0;
    }
    if (s != se && s->pos == i) {
      f(*s, p, n);
      ++s;
    }
    p += n;
  }
  return p - start;
}

}  // namespace

bool templ_fields_eligible(const FieldSpec* f, int n) {
  static constexpr uint32_t kRequired[] = {1, 2, 4, 5, 7, 8, 10, 11, 12, 14};
  uint32_t seen = 0;
  for (int i = 0; i < n; ++i)
    if (f[i].type < 32) seen |= 1u << f[i].type;
  uint32_t need = 0;
  for (uint32_t type : kRequired) need |= 1u << type;
  return (seen & need) == need;
}

bool templ_fields_eligible6(const FieldSpec* f, int n) {
  bool bytes = false, packets = false, proto = false, src = false, dst = false;
  for (int i = 0; i < n; ++i) {
    switch (f[i].type) {
      case 1: bytes = true; break;
      case 2: packets = true; break;
      case 4: proto = true; break;
      case 27: src = f[i].length == 16; break;
      case 28: dst = f[i].length == 16; break;
      default: break;
    }
  }
  return bytes && packets && proto && src && dst;
}

namespace {
// The IPv6 fields' places (the last field of each type decides, as for the
// stored types).
void place_fields6(FlowTemplate* t, const FieldSpec* f, int n, bool variable) {
  t->src6 = t->dst6 = t->nexthop6 = t->ipver = kNoField;
  t->eligible6 = templ_fields_eligible6(f, n) ? 1 : 0;
  int64_t at = 0;
  for (int i = 0; i < n; ++i) {
    const uint16_t where = variable ? static_cast<uint16_t>(i)
                                    : static_cast<uint16_t>(at < kNoField ? at : kNoField);
    const uint16_t len = f[i].length;
    switch (f[i].type) {
      case 27: if (len == 16) t->src6 = where; break;
      case 28: if (len == 16) t->dst6 = where; break;
      case 62: if (len == 16) t->nexthop6 = where; break;
      case 60:
        if (len >= 1 && len != kVarLength) {
          t->ipver = where;
          t->ip_version_len = static_cast<uint8_t>(len < 4 ? len : 4);
        }
        break;
      default: break;
    }
    at += len;
  }
}
}  // namespace

bool templ_fields6(const FlowTemplate* t, const ByteReader& r, size_t p, size_t len,
                   Record6Fields* out) {
  *out = Record6Fields{};
  if (t->src6 == kNoField || t->dst6 == kNoField) return false;
  size_t off[4] = {t->src6, t->dst6, t->nexthop6, t->ipver};
  if (t->variable) {
    // field index -> record offset, by one walk over the lengths
    const uint16_t* lens = t->lengths();
    size_t q = p;
    const size_t end = p + len;
    size_t at[4] = {kNoField, kNoField, kNoField, kNoField};
    for (uint32_t i = 0; i < t->field_count; ++i) {
      size_t n = lens[i];
      if (n == kVarLength && !var_length(r, &q, end, &n)) return false;
      if (n > end - q) return false;
      for (int k = 0; k < 4; ++k)
        if (off[k] == i) at[k] = q - p;
      q += n;
    }
    for (int k = 0; k < 4; ++k) off[k] = at[k];
    if (off[0] == kNoField || off[1] == kNoField) return false;
  }
  auto fits = [&](size_t o, size_t n) { return o != kNoField && o <= len && n <= len - o; };
  if (!fits(off[0], 16) || !fits(off[1], 16)) return false;
  if (!r.bytes(p + off[0], 16, out->src.b) || !r.bytes(p + off[1], 16, out->dst.b)) return false;
  if (fits(off[2], 16)) r.bytes(p + off[2], 16, out->nexthop.b);
  if (fits(off[3], t->ip_version_len)) r.be32_tail(p + off[3], t->ip_version_len, &out->ipver);
  return true;
}

namespace {

// An IPv6 layout with ICMPv6 type and code (139) in place of the ports
// keeps them as the destination port, as NetFlow v5 keeps ICMP's. Such a
// layout lacks the IPv4 ports, so no IPv4 record changes by this. The
// fields to build from: `given`, or `renamed` holding them with 139 as 11.
const FieldSpec* icmp6_as_port(const FieldSpec* given, int n, FieldSpec* renamed) {
  if (!templ_fields_eligible6(given, n)) return given;
  int icmp = -1;
  bool port = false;
  for (int i = 0; i < n; ++i) {
    if (given[i].type == 139) icmp = i;
    if (given[i].type == 11) port = true;
  }
  if (icmp < 0 || port) return given;
  for (int i = 0; i < n; ++i) renamed[i] = given[i];
  renamed[icmp].type = 11;
  return renamed;
}

// What a layout's fields make of the template: its size and which field
// fills each stored type and each sampling field (the last of each type
// decides, as values are assigned).
struct LayoutPlan {
  bool variable = false;
  int64_t total = 0;         // fixed: the record length; variable: the least
  int last_of[kTypes];       // field index per stored type, or -1
  int last_sampling[kSfCount];
  int steps = 0;             // stored types present
  int sampling_steps = 0;    // sampling fields present

  LayoutPlan(const FieldSpec* f, int n, bool allow_variable) {
    for (int i = 0; i < n; ++i) {
      if (allow_variable && f[i].length == kVarLength) {
        variable = true;
        total += 1;
      } else {
        total += f[i].length;
      }
    }
    for (int& i : last_of) i = -1;
    for (int i = 0; i < n; ++i)
      if (f[i].type < kTypes && dest_of(f[i].type) != 0) last_of[f[i].type] = i;
    for (int i : last_of) steps += i >= 0;
    for (int& i : last_sampling) i = -1;
    for (int i = 0; i < n; ++i)
      if (const int sf = sampling_field_of(f[i].type); sf >= 0) last_sampling[sf] = i;
    for (int i : last_sampling) sampling_steps += i >= 0;
  }

  size_t bytes(int n) const {
    return sizeof(FlowTemplate) + steps * sizeof(TemplStep) + (variable ? n * sizeof(uint16_t) : 0) +
           sampling_steps * sizeof(SamplingStep);
  }
};

// A field's length as a plan step keeps it.
uint8_t step_len(uint16_t len, bool variable) {
  return static_cast<uint8_t>(variable && len == kVarLength ? kVarStepLen : (len < 8 ? len : 8));
}

TemplStep step_for(const FieldSpec& f, bool variable, uint16_t pos) {
  return TemplStep{pos, step_len(f.length, variable), dest_of(f.type)};
}

// Variable layout: the steps in field order, for the walk through each
// record, then every field's length.
void write_variable_steps(FlowTemplate* t, const FieldSpec* f, int n, const LayoutPlan& plan) {
  TemplStep* out = reinterpret_cast<TemplStep*>(t + 1);
  int k = 0;
  for (int i = 0; i < n; ++i)
    if (f[i].type < kTypes && plan.last_of[f[i].type] == i)
      out[k++] = step_for(f[i], true, static_cast<uint16_t>(i));
  t->step_count = static_cast<uint8_t>(k);
  uint16_t* lens = reinterpret_cast<uint16_t*>(out + k);
  for (int i = 0; i < n; ++i) lens[i] = f[i].length;
}

// Fixed layout: the 32-bit targets, then the counters, each by where its
// field ends. A record longer than any set never decodes, so the offsets
// are only clamped.
void write_fixed_steps(FlowTemplate* t, const FieldSpec* f, int n, const LayoutPlan& plan) {
  TemplStep* out = reinterpret_cast<TemplStep*>(t + 1);
  int64_t end[kMaxTemplateFields];
  int64_t e = 0;
  for (int i = 0; i < n; ++i) end[i] = e += f[i].length;
  auto step = [&](int i) {
    return step_for(f[i], false, static_cast<uint16_t>(end[i] < 0xFFFF ? end[i] : 0xFFFF));
  };
  int k = 0;
  for (uint32_t type = 3; type < kTypes; ++type)
    if (plan.last_of[type] >= 0) out[k++] = step(plan.last_of[type]);
  t->step_count = static_cast<uint8_t>(k);
  for (uint32_t type = 1; type <= 2; ++type)
    if (plan.last_of[type] >= 0) out[k++] = step(plan.last_of[type]);
  t->counter_count = static_cast<uint8_t>(k - t->step_count);
}

// The sampling steps, after the plan steps (and lengths).
void write_sampling_steps(FlowTemplate* t, const FieldSpec* f, int n, const LayoutPlan& plan) {
  t->sampling_count = static_cast<uint8_t>(plan.sampling_steps);
  SamplingStep* ss = const_cast<SamplingStep*>(t->sampling_steps());
  int64_t at = 0;
  for (int i = 0, k = 0; i < n; ++i) {
    at += f[i].length;
    const int sf = sampling_field_of(f[i].type);
    if (sf < 0 || plan.last_sampling[sf] != i) continue;
    ss[k++] = SamplingStep{static_cast<uint16_t>(plan.variable ? i : (at < 0xFFFF ? at : 0xFFFF)),
                           step_len(f[i].length, plan.variable), static_cast<uint8_t>(sf)};
  }
}

}  // namespace

FlowTemplate* templ_build(uint16_t id, const FieldSpec* given, int n, bool allow_variable) {
  if (n < 0 || n > kMaxTemplateFields) return nullptr;
  FieldSpec renamed[kMaxTemplateFields];
  const FieldSpec* f = icmp6_as_port(given, n, renamed);
  const LayoutPlan plan(f, n, allow_variable);
  void* mem = malloc(plan.bytes(n));
  if (mem == nullptr) return nullptr;
  FlowTemplate* t = new (mem) FlowTemplate{};
  t->template_id = id;
  t->field_count = static_cast<uint16_t>(n);
  t->total_length = static_cast<int32_t>(plan.total);  // at most 256 x 65535
  t->eligible = templ_fields_eligible(given, n) ? 1 : 0;
  t->variable = plan.variable ? 1 : 0;
  place_fields6(t, f, n, plan.variable);
  if (plan.variable)
    write_variable_steps(t, f, n, plan);
  else
    write_fixed_steps(t, f, n, plan);
  write_sampling_steps(t, f, n, plan);
  return t;
}

void templ_free(FlowTemplate* t) { free(t); }

size_t templ_bytes(const FlowTemplate* t) {
  if (t == nullptr) return 0;
  return sizeof(FlowTemplate) + (t->step_count + t->counter_count) * sizeof(TemplStep) +
         (t->variable ? t->field_count * sizeof(uint16_t) : 0) +
         t->sampling_count * sizeof(SamplingStep);
}

bool templ_sampling_fields(const FlowTemplate* t, const ByteReader& r, size_t p, size_t len,
                           SamplingFields* out) {
  out->present = 0;  // values count only where present
  const SamplingStep* s = t->sampling_steps();
  const SamplingStep* const se = s + t->sampling_count;
  if (!t->variable) {
    for (; s != se; ++s) {
      if (s->pos > len || s->len > s->pos) return false;
      uint64_t v = 0;
      if (!r.be64_tail(p + s->pos - s->len, s->len, &v)) return false;
      out->set(static_cast<SamplingField>(s->field), v);
    }
    return true;
  }
  // field index -> record offset, by one walk over the lengths (the steps
  // are in field order)
  const uint16_t* lens = t->lengths();
  size_t q = p;
  const size_t end = p + len;
  for (uint32_t i = 0; i < t->field_count && s != se; ++i) {
    size_t n = lens[i];
    if (n == kVarLength && !var_length(r, &q, end, &n)) return false;
    if (n > end - q) return false;
    if (s->pos == i) {
      const size_t keep = n < 8 ? n : 8;
      uint64_t v = 0;
      if (keep != 0 && !r.be64_tail(q + n - keep, keep, &v)) return false;
      out->set(static_cast<SamplingField>(s->field), v);
      ++s;
    }
    q += n;
  }
  return true;
}

size_t templ_decode_var(const FlowTemplate* t, const ByteReader& r, size_t p, size_t end,
                        FlowRecord* out) {
  memset(out, 0, sizeof *out);
  char* const base = reinterpret_cast<char*>(out);
  return walk_var(t, r, p, end, [&](const TemplStep& s, size_t at, size_t n) {
    // the field's last 8 bytes at most; a 32-bit target keeps the low 32 bits
    const size_t keep = n < 8 ? n : 8;
    uint64_t v = 0;
    r.be64_tail(at + n - keep, keep, &v);
    store(base, s, v);
  });
}

uint32_t templ_count_records(const FlowTemplate* t, const ByteReader& r, size_t start,
                             size_t end) {
  if (t == nullptr || end <= start) return 0;
  if (!t->variable) {
    if (t->total_length <= 0) return 0;
    return static_cast<uint32_t>((end - start) / static_cast<size_t>(t->total_length));
  }
  uint32_t n = 0;
  for (size_t p = start; end - p >= static_cast<size_t>(t->total_length);) {
    const size_t len = walk_var(t, r, p, end, [](const TemplStep&, size_t, size_t) {});
    if (len == 0) break;
    p += len;
    ++n;
  }
  return n;
}
