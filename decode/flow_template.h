// A cached export template (NetFlow v9 or IPFIX) in compact form: a small
// header followed by the decode plan, and for layouts with variable-length
// fields (IPFIX) the field lengths. Its size follows the template: a fixed
// layout costs a few bytes per stored field type (at most 13), a variable
// layout 2 bytes more per field. The layout as sent is not kept; only what
// decoding needs.
//
// Decoding reads untrusted datagram bytes through ByteReader only; callers
// give the bounds of the set the records lie in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/addr6.h"
#include "base/byte_reader.h"
#include "base/flow_record.h"

// One field specifier as sent. Enterprise-specific IPFIX elements keep bit
// 15 of their type, so they never match one of the stored types.
struct FieldSpec {
  uint16_t type;
  uint16_t length;
};

// IPFIX field length meaning "carried in each record".
constexpr uint16_t kVarLength = 65535;

// One step of the decode plan: a field the collector stores. For a fixed
// layout `pos` is the record offset where the field ends; for a variable
// layout it is the field's index. `len` is the field length cut to 8 (the
// most any target keeps), 255 for a variable-length field.
struct TemplStep {
  uint16_t pos;
  uint8_t len;
  uint8_t dest;  // offset of the target in FlowRecord
};

struct FlowTemplate {
  uint16_t template_id;
  uint16_t field_count;
  // Record length of a fixed layout; for a variable layout the least a
  // record can take (the fixed fields plus one length byte per variable one).
  int32_t total_length;
  uint8_t eligible;
  uint8_t variable;  // 1 when some field is variable-length
  // Fixed layout: step_count 32-bit targets, then counter_count byte and packet
  // counters. Variable layout: all steps in field order.
  uint8_t step_count;
  uint8_t counter_count;
  // The IPv6 path: eligible6 when the layout makes an IPv6 flow record
  // (bytes 1, packets 2, protocol 4, 16-byte addresses 27 and 28). Where its
  // IPv6 fields lie (kNoField: absent): for a fixed layout the record offset
  // where the field starts, for a variable layout the field's index.
  uint8_t eligible6;
  uint8_t ip_version_len;  // length of field 60 (IP version), cut to 4
  uint16_t src6;     // field 27
  uint16_t dst6;     // field 28
  uint16_t nexthop6; // field 62
  uint16_t ipver;    // field 60
  // Fields that say how the record was sampled (decode/sampling.h), read
  // only while sampling is on; most layouts have none.
  uint8_t sampling_count;

  const TemplStep* steps() const { return reinterpret_cast<const TemplStep*>(this + 1); }
  // Variable layout only: each field's length (kVarLength for variable ones).
  const uint16_t* lengths() const {
    return reinterpret_cast<const uint16_t*>(steps() + step_count + counter_count);
  }
  // After the lengths (variable layout) or the steps (fixed layout).
  const struct SamplingStep* sampling_steps() const;
};

// One sampling field of a layout: for a fixed layout `pos` is the record
// offset where the field ends, for a variable one the field's index; `len`
// is the field's length cut to its last 8 bytes (255: variable).
struct SamplingStep {
  uint16_t pos;
  uint8_t len;
  uint8_t field;  // SamplingField
};

inline const SamplingStep* FlowTemplate::sampling_steps() const {
  const uint16_t* after = lengths() + (variable ? field_count : 0);
  return reinterpret_cast<const SamplingStep*>(after);
}

constexpr uint16_t kNoField = 0xFFFF;

// Most fields a cached template may have; a longer one is never cached.
constexpr int kMaxTemplateFields = 256;

// Whether the fields include all ten that make a flow record: bytes 1,
// packets 2, protocol 4, type of service 5, source port 7, source address 8,
// input interface 10, destination port 11, destination address 12, output
// interface 14.
bool templ_fields_eligible(const FieldSpec* f, int n);

// Allocates a template for the given fields (n at most kMaxTemplateFields);
// kVarLength is a variable length only when allow_variable (IPFIX); in v9 it is
// just a long field. Null when out of memory. Release with templ_free.
FlowTemplate* templ_build(uint16_t id, const FieldSpec* f, int n, bool allow_variable);
void templ_free(FlowTemplate* t);
// Bytes held by the template (memory accounting in tests and benches).
size_t templ_bytes(const FlowTemplate* t);

// Whether the fields make an IPv6 flow record: bytes 1, packets 2,
// protocol 4, and the addresses 27 and 28 of 16 bytes each.
bool templ_fields_eligible6(const FieldSpec* f, int n);

// The IPv6 fields of one record: both addresses, the next hop (zero when
// absent) and the IP version (0 when absent).
struct Record6Fields {
  qx::Addr6 src;
  qx::Addr6 dst;
  qx::Addr6 nexthop;
  uint32_t ipver = 0;
};
// Reads them from the record at p of `len` bytes (the length the decode
// returned for a variable layout, total_length for a fixed one). False when
// the layout has no IPv6 addresses or a field lies outside the record.
bool templ_fields6(const FlowTemplate* t, const ByteReader& r, size_t p, size_t len,
                   Record6Fields* out);

struct SamplingFields;
// Reads the record's sampling fields (the record at p of `len` bytes, as
// for templ_fields6) into *out. False when one lies outside the record.
bool templ_sampling_fields(const FlowTemplate* t, const ByteReader& r, size_t p, size_t len,
                           SamplingFields* out);

// Decodes one record of a variable layout at p, not past end, into *out
// (cleared first). The record's length, or 0 when it does not fit before
// end (the set ends there).
size_t templ_decode_var(const FlowTemplate* t, const ByteReader& r, size_t p, size_t end,
                        FlowRecord* out);

// Number of whole records of the template in [start, end), which lies in
// the datagram: what the exporter sent, for IPFIX sequence accounting
// (eligible or not).
uint32_t templ_count_records(const FlowTemplate* t, const ByteReader& r, size_t start,
                             size_t end);

namespace templ_detail {
// Masks of the last n bytes of a word, n = 0..8: low word, then high word.
extern const uint32_t kMaskLo[9];
extern const uint32_t kMaskHi[9];
}  // namespace templ_detail

// The mask that keeps the last len bytes (at most 8) of a 64-bit word.
constexpr uint64_t templ_tail_mask(uint8_t len) {
  return len >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * len)) - 1;
}

// A fixed layout's field that ends at record offset pos (pos <= total_length),
// masked by templ_tail_mask of a length at most pos: read as
// templ_decode_fixed reads, under the same conditions on the record at p.
inline uint64_t templ_fixed_tail(const ByteReader& r, size_t p, uint16_t pos, uint64_t mask) {
  return r.u64_at(p - 8 + pos) & mask;
}

// Decodes one record of a fixed layout at p into *out (cleared first). The
// caller has checked that the record's total_length bytes lie in the datagram
// and that p is at least 8 bytes into it: the plan reads the 4 (counters: 8)
// bytes that end where each field ends, masked down to the field's own.
namespace templ_detail {
template <bool Scaled>
inline void decode_fixed(const FlowTemplate* t, const ByteReader& r, size_t p, FlowRecord* out,
                         double scale) {
  memset(out, 0, sizeof *out);
  char* const base = reinterpret_cast<char*>(out);
  const TemplStep* s = t->steps();
  for (const TemplStep* e = s + t->step_count; s != e; ++s) {
    const uint32_t v = r.u32_at(p + s->pos - 4) & kMaskLo[s->len];
    memcpy(base + s->dest, &v, sizeof v);
  }
  for (const TemplStep* e = s + t->counter_count; s != e; ++s) {
    const size_t q = p + s->pos - 4;
    const uint64_t v = static_cast<uint64_t>(r.u32_at(q - 4) & kMaskHi[s->len]) << 32 |
                       (r.u32_at(q) & kMaskLo[s->len]);
    double d = static_cast<double>(v);
    if constexpr (Scaled) d *= scale;
    memcpy(base + s->dest, &d, sizeof d);
  }
}
}  // namespace templ_detail

inline void templ_decode_fixed(const FlowTemplate* t, const ByteReader& r, size_t p,
                               FlowRecord* out) {
  templ_detail::decode_fixed<false>(t, r, p, out, 1);
}
// The same with bytes and packets multiplied by scale as they are stored:
// the values a multiply after decoding gives, without reading the record
// back (a wide load of two fresh stores stalls).
inline void templ_decode_fixed(const FlowTemplate* t, const ByteReader& r, size_t p,
                               FlowRecord* out, double scale) {
  templ_detail::decode_fixed<true>(t, r, p, out, scale);
}

// The value of a stored 32-bit field as templ_decode_fixed reads it, by its
// plan step (step->dest names the target), under the same conditions.
inline uint32_t templ_fixed_field(const TemplStep& step, const ByteReader& r, size_t p) {
  return r.u32_at(p + step.pos - 4) & templ_detail::kMaskLo[step.len];
}
