// The dump file's records: one table of tags per kind, read by the grammar,
// the parser and the writer alike.
#include "format/dump_records.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <utility>

namespace {

// ---------------------------------------------------------------- values

enum class Val : uint8_t {
  // Each tag in the tables below names one of these forms. valid_value checks a field's text
  // against its form, and the writer picks its formatting by the same form, so reading and writing
  // agree field by field.
  cr_hex,  // three lower-case hexadecimal numbers run together
  hex8,    // "%08X": exactly 8 upper-case hexadecimal digits
  hexn,    // "%X": 1 to 8 upper-case hexadecimal digits
  nh,      // "%8X": 8 characters, blanks then hexadecimal digits
  udec,    // "%u": unsigned 32-bit decimal
  sdec,    // "%d": signed 32-bit decimal
  fdec,    // "%.0f"
  alert,   // "%4.2f,%4.2f,%4.2f,%d"
  rc,      // "%d,%d\n"
  one,     // the fixed "1"
  hex32,   // exactly 32 upper-case hexadecimal digits (an IPv6 address)
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper_hex(char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// True on an empty view, so each caller that needs at least one character checks for emptiness
// itself.
bool all_of(std::string_view v, bool (*pred)(char)) {
  for (char c : v)
    if (!pred(c)) return false;
  return true;
}

// At most ten digits, so the sum cannot overflow 64 bits before the range test. For example,
// "4294967295" passes and "4294967296" fails. Leading zeros such as "007" are accepted.
bool valid_udec(std::string_view v) {
  if (v.empty() || v.size() > 10 || !all_of(v, is_digit)) return false;
  uint64_t n = 0;
  for (char c : v) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n <= UINT32_MAX;
}

// A lone "-" fails because nothing is left after the sign is stripped. The limits are asymmetric,
// as for int32: "-2147483648" passes and "2147483648" fails. "-0" is accepted.
bool valid_sdec(std::string_view v) {
  bool neg = !v.empty() && v[0] == '-';
  if (neg) v.remove_prefix(1);
  if (v.empty() || v.size() > 10 || !all_of(v, is_digit)) return false;
  uint64_t n = 0;
  for (char c : v) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n <= (neg ? 2147483648u : 2147483647u);
}

bool is_inf_or_nan(std::string_view v) { return v == "inf" || v == "nan"; }

// "%.0f" of a non-negative double can run to some 310 digits.
bool valid_fdec(std::string_view v) {
  // The sign is stripped before the inf/nan test, so "-inf" and "-nan" pass as well. The 400-digit
  // cap leaves room for the largest finite double, which has 309 digits.
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  if (is_inf_or_nan(v)) return true;
  return !v.empty() && v.size() <= 400 && all_of(v, is_digit);
}

// "%4.2f": padded to four characters, so only inf and nan carry a blank.
bool valid_fixed2(std::string_view v) {
  while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
  // After the blanks and one optional minus, the text needs at least one digit before the dot and
  // exactly two after it. For example, "1.50" passes, while "12.345" and ".50" fail.
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  if (is_inf_or_nan(v)) return true;
  size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 400) return false;
  return all_of(v.substr(0, dot), is_digit) && v.size() == dot + 3 &&
         all_of(v.substr(dot + 1), is_digit);
}

// Three comma-terminated fixed-point values, then a signed integer for everything left.
// "1.00,2.50,0.30,3" passes, but a fifth part fails, because its comma is left in the text given
// to valid_sdec.
bool valid_alert(std::string_view v) {
  for (int i = 0; i < 3; ++i) {
    size_t comma = v.find(',');
    if (comma == std::string_view::npos || !valid_fixed2(v.substr(0, comma))) return false;
    v.remove_prefix(comma + 1);
  }
  return valid_sdec(v);
}

// Checks one field's text, without its two-letter tag, against the form that the tag's table entry
// names.
bool valid_value(Val val, std::string_view v) {
  switch (val) {
    case Val::cr_hex:
      // Three numbers of one to eight digits each give the 3 to 24 characters allowed here. The
      // split between them is recovered only by header_time.
      return v.size() >= 3 && v.size() <= 24 && all_of(v, is_lower_hex);
    case Val::hex8:
      return v.size() == 8 && all_of(v, is_upper_hex);
    case Val::hexn:
      return !v.empty() && v.size() <= 8 && all_of(v, is_upper_hex);
    // Blanks may only lead, and at least one hex digit must follow them. "      1F" passes, but
    // eight blanks or "1F      " fail.
    case Val::nh: {
      if (v.size() != 8) return false;
      size_t i = 0;
      while (i < 8 && v[i] == ' ') ++i;
      return i < 8 && all_of(v.substr(i), is_upper_hex);
    }
    case Val::udec:
      return valid_udec(v);
    case Val::sdec:
      return valid_sdec(v);
    case Val::fdec:
      return valid_fdec(v);
    case Val::alert:
      return valid_alert(v);
    // The RC value carries its own closing line feed, because the writer puts one after it. A
    // header with rules therefore ends "RC3,5\n|\n", and header_body strips only the final "|\n".
    case Val::rc: {
      if (v.empty() || v.back() != '\n') return false;
      v.remove_suffix(1);
      size_t comma = v.find(',');
      return comma != std::string_view::npos && valid_sdec(v.substr(0, comma)) &&
             valid_sdec(v.substr(comma + 1));
    }
    case Val::one:
      return v == "1";
    case Val::hex32:
      return v.size() == 32 && all_of(v, is_upper_hex);
  }
  // Reached only for a value outside the enumerators; every listed form returns from inside the
  // switch.
  return false;
}

// Value texts that passed valid_value, as numbers.
uint32_t hex_number(std::string_view v) {
  uint32_t n = 0;
  for (char c : v) {
    if (c == ' ') continue;
    n = n * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  return n;
}

uint32_t udec_number(std::string_view v) {
  uint32_t n = 0;
  // The from_chars result is not checked; valid_udec has already proved that the text is in range,
  // so the conversion succeeds.
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n;
}

int32_t sdec_number(std::string_view v) {
  int32_t n = 0;
  // Same for signed text; from_chars takes the leading '-' that valid_sdec allows.
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n;
}

// "%.0f" or "%4.2f" text: short plain values (all real counters) without a
// copy; the rest (fractions, inf, nan, long ones) through strtod.
double decimal_number(std::string_view v) {
  // Up to 15 digits stay below 2^53, so digit-by-digit accumulation is exact: "1234" gives 1234.0.
  // Anything else, such as a fraction, a sign, " inf" or a longer number, takes the strtod path.
  if (v.size() <= 15 && !v.empty() && all_of(v, is_digit)) {
    double d = 0;
    for (char c : v) d = d * 10 + (c - '0');
    return d;
  }
  // strtod needs a terminated string, so the text is copied. Its leading blanks (from "%4.2f"
  // padding) are skipped by strtod, and inf and nan are read by it. Texts longer than 511
  // characters are cut.
  char buf[512];
  size_t n = std::min(v.size(), sizeof buf - 1);
  memcpy(buf, v.data(), n);
  buf[n] = '\0';
  return strtod(buf, nullptr);
}

// Expects text that valid_alert accepted, so each of the first three parts ends at a comma. Value,
// mean and deviation are filled in that order, and the integer after the third comma becomes fold.
void alert_values(std::string_view v, DumpAlert* a) {
  double* part[3] = {&a->value, &a->mean, &a->deviation};
  for (double* p : part) {
    size_t comma = v.find(',');
    *p = decimal_number(v.substr(0, comma));
    v.remove_prefix(comma + 1);
  }
  a->fold = sdec_number(v);
}

// ---------------------------------------------------------------- tables

// A field of a line: its tag, its value's form, whether every line of the
// kind has it, and the record member it holds.
template <class Field>
struct Tag {
  // Two tag characters plus the terminator that the string literal in each table entry brings.
  char tag[3];
  Val val;
  // match_fields fails a line that leaves a required tag out; optional tags may be skipped.
  bool required;
  Field field;
};

// Listed in the same order as kHeaderTags. header_consistent reads presence by that position, so
// the two must stay aligned.
enum class HeaderField : uint8_t {
  id, exporter, export_packets, export_lost, entry_high, entry_low, traffic_high, traffic_low,
  rules,
};

// Also the order in which the fields must appear in a line. Only CR is required. NL, PR and PL are
// at positions 1 to 3, and SH, SL, BH, BL are at 4 to 7.
constexpr Tag<HeaderField> kHeaderTags[] = {
    {"CR", Val::cr_hex, true, HeaderField::id},
    {"NL", Val::hex8, false, HeaderField::exporter},
    {"PR", Val::sdec, false, HeaderField::export_packets},
    {"PL", Val::sdec, false, HeaderField::export_lost},
    {"SH", Val::alert, false, HeaderField::entry_high},
    {"SL", Val::alert, false, HeaderField::entry_low},
    {"BH", Val::alert, false, HeaderField::traffic_high},
    {"BL", Val::alert, false, HeaderField::traffic_low},
    {"RC", Val::rc, false, HeaderField::rules},
};

enum class ExporterField : uint8_t {
  source_id, version, received, lost_before, lost_within, out_of_order, stale, first_seq,
  end_seq, first_interval, record_count, marker,
};

// Every tag is required, so an exporter line always has all twelve fields in this order. It ends
// with DI and the fixed "1".
constexpr Tag<ExporterField> kExporterTags[] = {
    {"EG", Val::udec, true, ExporterField::source_id},
    {"VE", Val::udec, true, ExporterField::version},
    {"RC", Val::udec, true, ExporterField::received},
    {"DL", Val::udec, true, ExporterField::lost_before},
    {"CL", Val::udec, true, ExporterField::lost_within},
    {"OO", Val::udec, true, ExporterField::out_of_order},
    {"OM", Val::udec, true, ExporterField::stale},
    {"SQ", Val::udec, true, ExporterField::first_seq},
    {"EQ", Val::udec, true, ExporterField::end_seq},
    {"ST", Val::udec, true, ExporterField::first_interval},
    {"CT", Val::udec, true, ExporterField::record_count},
    {"DI", Val::one, true, ExporterField::marker},
};

enum class TxField : uint8_t {
  time, bytes, packets, flows, src, dst, sport, dport, proto, nexthop, in_if, out_if, tos,
  src_as, dst_as, duration,
};

// When the writer puts a transaction field in the line.
enum class When : uint8_t {
  always,
  nonzero,
  // when not zero; in the v9 form of the IPv4 line always
  nonzero_classic,
};

// One field of the transaction line in both of its families: the IPv6 line
// is the v9 IPv4 line with the addresses under S6, D6 and N6. The classic
// collector leaves out zero fields that the v9 collector always writes;
// both follow this one order.
struct TxTag {
  // The IPv4 and IPv6 entries of one position in the shared order; v6 is used for IPv6 records, v4
  // for the rest.
  Tag<TxField> v4, v6;
  When when4, when6;
};

// The writer leaves fields out by the When columns. The reader instead requires only TI, TS and
// DU, plus S6 and D6 in the IPv6 family, so both the classic and the v9 IPv4 forms parse with the
// v4 column. For example, a classic line with zero bytes simply has no BY field.
constexpr TxTag kTransactionTags[] = {
    {{"TI", Val::hex8, true, TxField::time}, {"TI", Val::hex8, true, TxField::time}, When::always, When::always},
    {{"BY", Val::fdec, false, TxField::bytes}, {"BY", Val::fdec, false, TxField::bytes}, When::nonzero, When::nonzero},
    {{"PK", Val::fdec, false, TxField::packets}, {"PK", Val::fdec, false, TxField::packets}, When::nonzero, When::nonzero},
    {{"FL", Val::fdec, false, TxField::flows}, {"FL", Val::fdec, false, TxField::flows}, When::nonzero, When::nonzero},
    {{"SI", Val::hex8, false, TxField::src}, {"S6", Val::hex32, true, TxField::src}, When::nonzero, When::always},
    {{"DI", Val::hex8, false, TxField::dst}, {"D6", Val::hex32, true, TxField::dst}, When::nonzero, When::always},
    {{"SP", Val::hexn, false, TxField::sport}, {"SP", Val::hexn, false, TxField::sport}, When::nonzero_classic, When::always},
    {{"DP", Val::hexn, false, TxField::dport}, {"DP", Val::hexn, false, TxField::dport}, When::nonzero_classic, When::always},
    {{"PR", Val::hexn, false, TxField::proto}, {"PR", Val::hexn, false, TxField::proto}, When::nonzero_classic, When::always},
    {{"NH", Val::nh, false, TxField::nexthop}, {"N6", Val::hex32, false, TxField::nexthop}, When::nonzero_classic, When::nonzero},
    {{"MI", Val::hexn, false, TxField::in_if}, {"MI", Val::hexn, false, TxField::in_if}, When::nonzero_classic, When::always},
    {{"MO", Val::hexn, false, TxField::out_if}, {"MO", Val::hexn, false, TxField::out_if}, When::nonzero_classic, When::always},
    {{"TS", Val::hexn, true, TxField::tos}, {"TS", Val::hexn, true, TxField::tos}, When::always, When::always},
    {{"AS", Val::hexn, false, TxField::src_as}, {"AS", Val::hexn, false, TxField::src_as}, When::nonzero_classic, When::always},
    {{"AD", Val::hexn, false, TxField::dst_as}, {"AD", Val::hexn, false, TxField::dst_as}, When::nonzero_classic, When::always},
    {{"DU", Val::hexn, true, TxField::duration}, {"DU", Val::hexn, true, TxField::duration}, When::always, When::always},
};

// Shared by the parser's table walk and the writer's compile-time unrolling.
constexpr size_t kTransactionTagCount = std::size(kTransactionTags);

// ---------------------------------------------------------------- members

constexpr uint32_t TransactionRecord::*tx_u32_member(TxField f) {
  switch (f) {
    case TxField::time: return &TransactionRecord::time;
    case TxField::src: return &TransactionRecord::src;
    case TxField::dst: return &TransactionRecord::dst;
    case TxField::sport: return &TransactionRecord::sport;
    case TxField::dport: return &TransactionRecord::dport;
    case TxField::proto: return &TransactionRecord::proto;
    case TxField::nexthop: return &TransactionRecord::nexthop;
    case TxField::in_if: return &TransactionRecord::in_if;
    case TxField::out_if: return &TransactionRecord::out_if;
    case TxField::tos: return &TransactionRecord::tos;
    case TxField::src_as: return &TransactionRecord::src_as;
    case TxField::dst_as: return &TransactionRecord::dst_as;
    case TxField::duration: return &TransactionRecord::duration;
    default: return nullptr;
  }
}

// The counterpart for the fdec fields; null for every other field.
constexpr double TransactionRecord::*tx_f64_member(TxField f) {
  switch (f) {
    case TxField::bytes: return &TransactionRecord::bytes;
    case TxField::packets: return &TransactionRecord::packets;
    case TxField::flows: return &TransactionRecord::flows;
    default: return nullptr;
  }
}

// The same field enumerators as the IPv4 addresses, mapped to the IPv6 members that the hex32 tags
// S6, D6 and N6 fill.
constexpr qx::Addr6 TransactionRecord::*tx_addr6_member(TxField f) {
  switch (f) {
    case TxField::src: return &TransactionRecord::src6;
    case TxField::dst: return &TransactionRecord::dst6;
    case TxField::nexthop: return &TransactionRecord::nexthop6;
    default: return nullptr;
  }
}

// The exporter record's members in table order, the loss counts as written.
uint32_t exporter_value(const ExporterRecord& r, ExporterField f) {
  switch (f) {
    case ExporterField::source_id: return r.source_id;
    case ExporterField::version: return r.version;
    case ExporterField::received: return r.received;
    // The signed loss counts are written as unsigned: -1 becomes 4294967295. valid_udec accepts
    // that, and set_exporter_value casts it back to -1.
    case ExporterField::lost_before: return static_cast<uint32_t>(r.lost_before);
    case ExporterField::lost_within: return static_cast<uint32_t>(r.lost_within);
    case ExporterField::out_of_order: return r.out_of_order;
    case ExporterField::stale: return r.stale;
    case ExporterField::first_seq: return r.first_seq;
    case ExporterField::end_seq: return r.end_seq;
    case ExporterField::first_interval: return r.first_interval;
    case ExporterField::record_count: return r.record_count;
    // The marker has no member; it is always written as the fixed "1" that Val::one requires.
    case ExporterField::marker: return 1;
  }
  return 0;
}

void set_exporter_value(ExporterRecord& r, ExporterField f, uint32_t v) {
  switch (f) {
    case ExporterField::source_id: r.source_id = v; break;
    case ExporterField::version: r.version = v; break;
    case ExporterField::received: r.received = v; break;
    case ExporterField::lost_before: r.lost_before = static_cast<int32_t>(v); break;
    case ExporterField::lost_within: r.lost_within = static_cast<int32_t>(v); break;
    case ExporterField::out_of_order: r.out_of_order = v; break;
    case ExporterField::stale: r.stale = v; break;
    case ExporterField::first_seq: r.first_seq = v; break;
    case ExporterField::end_seq: r.end_seq = v; break;
    case ExporterField::first_interval: r.first_interval = v; break;
    case ExporterField::record_count: r.record_count = v; break;
    case ExporterField::marker: break;
  }
}

// The header field's alert (or null), and the side its tag stands for.
template <class Header>
auto header_alert(Header& r, HeaderField f, DumpAlert::Side* side) -> decltype(&r.entry) {
  switch (f) {
    case HeaderField::entry_high: *side = DumpAlert::high; return &r.entry;
    case HeaderField::entry_low: *side = DumpAlert::low; return &r.entry;
    case HeaderField::traffic_high: *side = DumpAlert::high; return &r.traffic;
    case HeaderField::traffic_low: *side = DumpAlert::low; return &r.traffic;
    default: return nullptr;
  }
}

bool header_has(const HeaderRecord& r, HeaderField f) {
  DumpAlert::Side side = DumpAlert::none;
  // An alert field is present only when the alert's side matches the tag. With entry.side low, SL
  // is written and SH is not; with side none, neither is.
  if (const DumpAlert* a = header_alert(r, f, &side)) return a->side == side;
  switch (f) {
    case HeaderField::id: return true;
    case HeaderField::exporter: return r.has_exporter;
    case HeaderField::export_packets:
    // PR and PL are written only with NL, matching header_consistent's rule that PR needs NL.
    case HeaderField::export_lost: return r.has_exporter && r.has_counts;
    case HeaderField::rules: return r.rules.changed;
    default: return false;
  }
}

// ---------------------------------------------------------------- grammar

// Walks body's '|'-separated fields through the n tags given by tag_at (in
// their order; those not required may be left out) and hands each to
// take(k, value). False at the first field out of place or of the wrong form.
template <class TagAt, class Take>
bool match_fields(std::string_view body, size_t n, TagAt tag_at, Take take) {
  // next is the first table position still open. Tags only move forward, so a field that repeats
  // or comes out of order fails.
  size_t next = 0;
  for (;;) {
    size_t bar = body.find('|');
    std::string_view tok = body.substr(0, bar);
    // Each field needs its two tag characters; an empty field, as in "||" or an empty body, fails
    // here.
    if (tok.size() < 2) return false;
    std::string_view tag = tok.substr(0, 2);
    size_t k = next;
    // Skips optional tags until the field's tag is found. For the header, "CR..|PR.." starts at
    // NL, skips it as optional and matches PR at position 2. Passing a required tag ends the match
    // as a failure.
    while (k < n && tag != std::string_view(tag_at(k).tag, 2)) {
      if (tag_at(k).required) return false;
      ++k;
    }
    // The tag is not among the remaining entries, or its text does not fit the entry's form.
    if (k == n || !valid_value(tag_at(k).val, tok.substr(2))) return false;
    take(k, tag, tok.substr(2));
    next = k + 1;
    if (bar == std::string_view::npos) break;
    body.remove_prefix(bar + 1);
  }
  // Required tags after the last field present are still missing, so the line fails.
  for (size_t k = next; k < n; ++k)
    if (tag_at(k).required) return false;
  return true;
}

// The header's body (without the closing "|\n") and whether it closes so.
bool header_body(std::string_view line, std::string_view* body) {
  // The header ends in "|\n"; line feeds elsewhere only close an RC field.
  if (line.size() < 4 || line.substr(line.size() - 2) != "|\n") return false;
  *body = line.substr(0, line.size() - 2);
  return true;
}

// Fields that come in pairs or exclude each other.
bool header_consistent(const bool (&present)[std::size(kHeaderTags)]) {
  // PR and PL come together and need NL. Of SH and SL at most one may appear, and likewise of BH
  // and BL, because each pair fills one shared alert.
  bool nl = present[1], pr = present[2], pl = present[3];
  if (pr != pl || (pr && !nl)) return false;
  return !((present[4] && present[5]) || (present[6] && present[7]));
}

template <class Take>
bool match_header(std::string_view line, Take take) {
  std::string_view body;
  if (!header_body(line, &body)) return false;
  // Filled by position during the walk, for header_consistent after a successful match.
  bool present[std::size(kHeaderTags)] = {};
  auto at = [](size_t k) -> const Tag<HeaderField>& { return kHeaderTags[k]; };
  if (!match_fields(body, std::size(kHeaderTags), at, [&](size_t k, std::string_view tag, std::string_view v) {
        present[k] = true;
        take(k, tag, v);
      }))
    return false;
  return header_consistent(present);
}

template <class Take>
bool match_exporter(std::string_view line, Take take) {
  // Exporter lines have no closing bar; the whole line is the body.
  auto at = [](size_t k) -> const Tag<ExporterField>& { return kExporterTags[k]; };
  return match_fields(line, std::size(kExporterTags), at, take);
}

template <class Take>
bool match_transaction(std::string_view line, bool v6, Take take) {
  // The caller chooses the family; both families walk the same count of positions.
  if (v6)
    return match_fields(line, kTransactionTagCount,
                        [](size_t k) -> const Tag<TxField>& { return kTransactionTags[k].v6; }, take);
  return match_fields(line, kTransactionTagCount,
                      [](size_t k) -> const Tag<TxField>& { return kTransactionTags[k].v4; }, take);
}

// Used when a caller only wants to validate a line and keep nothing from it.
auto no_take = [](size_t, std::string_view, std::string_view) {};

// Expects a value that valid_value already accepted for the tag at position k.
void take_header_field(HeaderRecord* r, size_t k, std::string_view v) {
  const HeaderField f = kHeaderTags[k].field;
  DumpAlert::Side side = DumpAlert::none;
  if (DumpAlert* a = header_alert(*r, f, &side)) {
    // The tag decides the side, so SL leaves entry.side low and SH leaves it high.
    a->side = side;
    alert_values(v, a);
    return;
  }
  switch (f) {
    case HeaderField::id: r->id.assign(v); break;
    case HeaderField::exporter:
      r->has_exporter = true;
      r->exporter = hex_number(v);
      break;
    case HeaderField::export_packets:
      // has_counts is set on PR alone; header_consistent guarantees PL came with it.
      r->has_counts = true;
      r->export_packets = sdec_number(v);
      break;
    case HeaderField::export_lost: r->export_lost = sdec_number(v); break;
    case HeaderField::rules: {
      size_t comma = v.find(',');
      r->rules.changed = true;
      r->rules.from = sdec_number(v.substr(0, comma));
      // The "to" part drops the comma and the trailing line feed. For "3,5\n", comma is 1, so the
      // substring starts at 2 with length 4-1-2 = 1, giving "5".
      r->rules.to = sdec_number(v.substr(comma + 1, v.size() - comma - 2));
      break;
    }
    default: break;
  }
}

void take_transaction_field(TransactionRecord* r, size_t k, std::string_view v) {
  // r->v6 is set before matching, so this selects the same column that match_transaction walked.
  const Tag<TxField>& t = r->v6 ? kTransactionTags[k].v6 : kTransactionTags[k].v4;
  if (t.val == Val::hex32) {
    qx::Addr6::from_hex32(v.data(), v.size(), &(r->*tx_addr6_member(t.field)));
  } else if (t.val == Val::fdec) {
    r->*tx_f64_member(t.field) = decimal_number(v);
  } else {
    r->*tx_u32_member(t.field) = hex_number(v);
  }
}

// ---------------------------------------------------------------- writing

const char kHex[] = "0123456789ABCDEF";

// Appends to a buffer with room for every field at its widest.
struct LineWriter {
  // The write position. No method checks bounds; each caller supplies a buffer wide enough for
  // what it writes.
  char* p;
  void lit(const char* s, size_t n) {
    memcpy(p, s, n);
    p += n;
  }
  // Digits are gathered low first, then copied out in reverse. The do-while makes 0 print as "0".
  void hex(uint32_t v) {  // "%X"
    char tmp[8];
    int n = 0;
    do {
      tmp[n++] = kHex[v & 15];
      v >>= 4;
    } while (v != 0);
    while (n > 0) *p++ = tmp[--n];
  }
  // Always eight digits: 0x1F gives "0000001F".
  void hex08(uint32_t v) {  // "%08X"
    for (int s = 28; s >= 0; s -= 4) *p++ = kHex[(v >> s) & 15];
  }
  // Filled from the right, then blank-padded on the left: 0x1F gives "      1F".
  void hex8(uint32_t v) {  // "%8X": right-aligned, blank-filled
    char* end = p + 8;
    char* q = end;
    do {
      *--q = kHex[v & 15];
      v >>= 4;
    } while (v != 0);
    while (q > p) *--q = ' ';
    p = end;
  }
  // Twenty places hold the largest 64-bit value, 18446744073709551615.
  void dec(uint64_t v) {
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = tmp[--n];
  }
  void sdec(int32_t v) {  // "%d"
    if (v < 0) *p++ = '-';
    // Negating through 64 bits avoids int32 overflow: INT32_MIN prints as "-2147483648".
    dec(v < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v));
  }
  // "%.0f". Integral values below 2^64 are exact in an unsigned 64-bit
  // integer and printf prints exactly that integer; anything else (fractions,
  // huge values, infinities, NaN) goes to printf itself.
  void f0(double v) {
    const double a = std::fabs(v);
    // NaN fails this comparison and goes to snprintf. signbit keeps printf's "-0" for negative
    // zero.
    if (a < 18446744073709551616.0 && a == std::trunc(a)) {
      if (std::signbit(v)) *p++ = '-';
      dec(static_cast<uint64_t>(a));
      return;
    }
    p += snprintf(p, 400, "%.0f", v);
  }
  void addr6(const qx::Addr6& a) {
    a.hex32(p);
    p += 32;
  }
  // Goes straight to snprintf, which can write up to some 1,000 characters here; the caller's
  // buffer must have that room.
  void alert(const DumpAlert& a) {  // "%4.2f,%4.2f,%4.2f,%d": each up to some 320 characters
    p += snprintf(p, 1024, "%4.2f,%4.2f,%4.2f,%d", a.value, a.mean, a.deviation, a.fold);
  }
};

// K is the table position, V6 the family, and All is true for the form that always writes the
// nonzero_classic fields.
template <size_t K, bool V6, bool All>
inline void put_transaction_field(LineWriter& w, const TransactionRecord& r) {
  constexpr TxTag slot = kTransactionTags[K];
  constexpr Tag<TxField> t = V6 ? slot.v6 : slot.v4;
  constexpr When when = V6 ? slot.when6 : slot.when4;
  // For example, SP in the classic IPv4 form (All false) is nonzero_classic, so it is left out
  // when zero. In the IPv6 family it is always written.
  constexpr bool always = when == When::always || (when == When::nonzero_classic && All);
  if constexpr (t.val == Val::hex32) {
    const qx::Addr6& a = r.*tx_addr6_member(t.field);
    if (!always && a.zero()) return;
  } else if constexpr (t.val == Val::fdec) {
    if (!always && r.*tx_f64_member(t.field) == 0) return;
  } else {
    if (!always && r.*tx_u32_member(t.field) == 0) return;
  }
  constexpr char tag[4] = {'|', t.tag[0], t.tag[1], 0};
  // Position 0 is TI, which is always written, so every line starts with "TI" and no leading bar.
  if constexpr (K == 0) w.lit(tag + 1, 2);
  else w.lit(tag, 3);
  if constexpr (t.val == Val::hex32) w.addr6(r.*tx_addr6_member(t.field));
  else if constexpr (t.val == Val::fdec) w.f0(r.*tx_f64_member(t.field));
  else if constexpr (t.val == Val::hex8) w.hex08(r.*tx_u32_member(t.field));
  else if constexpr (t.val == Val::nh) w.hex8(r.*tx_u32_member(t.field));
  else w.hex(r.*tx_u32_member(t.field));
}

// The line from the table, unrolled at compile time: the writer formats up
// to a million of these per interval.
template <bool V6, bool All>
size_t write_transaction(const TransactionRecord& r, char* out) {
  // Room for every field at its widest; the result is then cut to the
  // longest line a writer puts in a file.
  char buf[2048];
  LineWriter w{buf};
  // A fold expression calls put_transaction_field once for each table position, in table order.
  [&]<size_t... K>(std::index_sequence<K...>) {
    (put_transaction_field<K, V6, All>(w, r), ...);
  }(std::make_index_sequence<kTransactionTagCount>{});
  size_t len = static_cast<size_t>(w.p - buf);
  // Cut to the writers' line limit; out must hold kDumpWriteLineMax plus one byte for the
  // terminator.
  if (len > kDumpWriteLineMax) len = kDumpWriteLineMax;
  memcpy(out, buf, len);
  out[len] = '\0';
  return len;
}

void put_header_value(LineWriter& w, const HeaderRecord& r, HeaderField f) {
  DumpAlert::Side side = DumpAlert::none;
  if (const DumpAlert* a = header_alert(r, f, &side)) {
    w.alert(*a);
    return;
  }
  switch (f) {
    case HeaderField::id: w.lit(r.id.data(), r.id.size()); break;
    case HeaderField::exporter: w.hex08(r.exporter); break;
    case HeaderField::export_packets: w.sdec(r.export_packets); break;
    case HeaderField::export_lost: w.sdec(r.export_lost); break;
    case HeaderField::rules:
      w.sdec(r.rules.from);
      w.lit(",", 1);
      w.sdec(r.rules.to);
      // The line feed belongs to the RC value (the rc form), ahead of the closing "|\n" that
      // format_header adds.
      w.lit("\n", 1);
      break;
    default: break;
  }
}

}  // namespace

// ---------------------------------------------------------------- public

size_t format_transaction(const TransactionRecord& r, char* out, bool all_fields) {
  // The IPv6 line is the v9 form, so it always writes the nonzero_classic fields, and all_fields
  // applies only to IPv4.
  if (r.v6) return write_transaction<true, true>(r, out);
  return all_fields ? write_transaction<false, true>(r, out) : write_transaction<false, false>(r, out);
}

std::string format_header(const HeaderRecord& r) {
  std::string s;
  // A field's value runs to some 1,000 characters at most (an alert of huge
  // numbers); the id is any length a caller gives.
  std::vector<char> field(r.id.size() + 1100);
  for (const Tag<HeaderField>& t : kHeaderTags) {
    if (!header_has(r, t.field)) continue;
    LineWriter w{field.data()};
    // CR comes first with no bar; every later field gets one.
    if (t.field != HeaderField::id) w.lit("|", 1);
    w.lit(t.tag, 2);
    put_header_value(w, r, t.field);
    s.append(field.data(), static_cast<size_t>(w.p - field.data()));
  }
  // The additions are cut where the line would pass its longest, the closing
  // never.
  if (s.size() > kDumpHeaderMax - 2) s.resize(kDumpHeaderMax - 2);
  s += "|\n";
  return s;
}

size_t format_header(const HeaderRecord& r, char* out) {
  std::string s = format_header(r);
  // Copies the terminator that std::string keeps after its data, so out needs size() + 1 bytes.
  memcpy(out, s.data(), s.size() + 1);
  return s.size();
}

// Always writes all twelve fields in table order; a loss count of -1 appears as 4294967295.
size_t format_exporter(const ExporterRecord& r, char* out) {
  LineWriter w{out};
  for (const Tag<ExporterField>& t : kExporterTags) {
    if (t.field != ExporterField::source_id) w.lit("|", 1);
    w.lit(t.tag, 2);
    w.dec(exporter_value(r, t.field));
  }
  *w.p = '\0';
  return static_cast<size_t>(w.p - out);
}

std::string format_exporter(const ExporterRecord& r) {
  char buf[kDumpWriteLineMax + 1];
  return std::string(buf, format_exporter(r, buf));
}

std::string alert_value_text(double v) {
  char buf[400];
  // With a negative n the result is empty; output that was cut is clamped to the 399 characters
  // that were actually stored.
  int n = snprintf(buf, sizeof buf, "%.2f", v);
  return std::string(buf, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// The CR value is three hex numbers run together with no marked widths, the middle one being the
// time, so every split is tried. Take "15f3c2e10ab" and an 8-digit time: split 1+8+2 gives
// "5f3c2e10", and 2+8+1 gives "f3c2e10a". Both are plain, so the ref decides.
bool header_time(std::string_view cr, bool have_ref, uint32_t ref, uint32_t* out) {
  // A number is plain as "%x" would print it: a single digit, or no leading zero.
  auto plain = [](std::string_view v) { return v.size() == 1 || v[0] != '0'; };
  auto number = [](std::string_view v) {
    uint32_t n = 0;
    // "| 0x20" folds an upper-case letter to lower case, so either case reads.
    for (char c : v) n = n * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return n;
  };
  std::vector<uint32_t> times;
  // Real times have 8 digits; shorter ones are considered only when no
  // 8-digit split exists.
  for (size_t want : {size_t{8}, size_t{0}}) {
    for (size_t a = 1; a <= 8; ++a)
      for (size_t b = 1; b <= 8; ++b) {
        // Skips a split that leaves nothing for the third number or more than eight digits for it.
        if (a + b >= cr.size() || cr.size() - a - b > 8) continue;
        if (want != 0 && b != want) continue;
        std::string_view r2 = cr.substr(0, a), t = cr.substr(a, b), r1 = cr.substr(a + b);
        if (!plain(r2) || !plain(t) || !plain(r1)) continue;
        // The first and third numbers must fit in a non-negative int32.
        if (number(r2) > 0x7FFFFFFF || number(r1) > 0x7FFFFFFF) continue;
        uint32_t tv = number(t);
        bool seen = false;
        // Different splits can yield the same time; each is kept once.
        for (uint32_t x : times) seen = seen || x == tv;
        if (!seen) times.push_back(tv);
      }
    // Only when no 8-digit split exists does the second pass (want 0) allow any time width.
    if (!times.empty()) break;
  }
  if (times.empty()) return false;
  if (times.size() == 1) {
    *out = times[0];
    return true;
  }
  // Several candidate times with no reference cannot be resolved.
  if (!have_ref) return false;
  uint32_t best = times[0];
  for (uint32_t t : times) {
    // Picks the candidate nearest ref by absolute difference; on a tie the earlier one stays.
    int64_t d = static_cast<int64_t>(t) - ref, bd = static_cast<int64_t>(best) - ref;
    if ((d < 0 ? -d : d) < (bd < 0 ? -bd : bd)) best = t;
  }
  *out = best;
  return true;
}

bool parse_dump_record(std::string_view line, DumpRecord* out) {
  // The first two characters pick the line kind: CR header, EG exporter, TI transaction.
  if (line.size() < 2) return false;
  std::string_view lead = line.substr(0, 2);
  if (lead == "CR") {
    out->kind = DumpRecordKind::header;
    HeaderRecord& r = out->header;
    // Keeps the id string's storage across calls when the same record is reused, while every other
    // field is reset.
    std::string id = std::move(r.id);  // keeps its room for the next header
    r = HeaderRecord{};
    r.id = std::move(id);
    // A failed match can leave the fields taken before the failing one.
    return match_header(line, [&r](size_t k, std::string_view, std::string_view v) {
      take_header_field(&r, k, v);
    });
  }
  if (lead == "EG") {
    out->kind = DumpRecordKind::exporter;
    ExporterRecord& r = out->exporter;
    r = ExporterRecord{};
    return match_exporter(line, [&r](size_t k, std::string_view, std::string_view v) {
      // Only udec fields are stored; the DI marker, of form one, has no member.
      if (kExporterTags[k].val == Val::udec) set_exporter_value(r, kExporterTags[k].field, udec_number(v));
    });
  }
  if (lead == "TI") {
    out->kind = DumpRecordKind::transaction;
    TransactionRecord& r = out->transaction;
    // A line with S6 fails the IPv4 column, which has no such tag, and a line without S6 and D6
    // fails the IPv6 column, so at most one succeeds. The record is reset before each attempt, so
    // nothing from the first carries over.
    for (bool v6 : {false, true}) {
      r = TransactionRecord{};
      r.v6 = v6;
      if (match_transaction(line, v6, [&r](size_t k, std::string_view, std::string_view v) {
            take_transaction_field(&r, k, v);
          }))
        return true;
    }
  }
  return false;
}

// Validates a line and, when out is given, lists its tags and values in line order. A null out
// means validation only.
bool parse_dump_line(std::string_view line, DumpLine* out) {
  if (out != nullptr) out->fields.clear();
  if (line.size() < 2) return false;
  auto keep = [out](size_t, std::string_view tag, std::string_view v) {
    if (out != nullptr) out->fields.push_back(DumpField{tag, v});
  };
  std::string_view lead = line.substr(0, 2);
  if (lead == "CR") {
    if (out != nullptr) out->kind = DumpLineKind::header;
    return out != nullptr ? match_header(line, keep) : match_header(line, no_take);
  }
  if (lead == "EG") {
    if (out != nullptr) out->kind = DumpLineKind::exporter;
    return out != nullptr ? match_exporter(line, keep) : match_exporter(line, no_take);
  }
  if (lead == "TI") {
    for (bool v6 : {false, true}) {
      if (out != nullptr) {
        // Clears fields left by the failed IPv4 attempt before the IPv6 attempt.
        out->fields.clear();
        out->kind = v6 ? DumpLineKind::transaction6 : DumpLineKind::transaction;
      }
      if (out != nullptr ? match_transaction(line, v6, keep) : match_transaction(line, v6, no_take))
        return true;
    }
  }
  return false;
}
