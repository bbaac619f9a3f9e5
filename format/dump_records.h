// The lines of a dump file as typed records: the interval's header, an
// exporter's statistics, an IPv4 or IPv6 transaction. Each kind has one
// table of tags (dump_records.cpp) from which its line is both written and
// read, so a field is added in one place. Writers fill a record and have it
// formatted; readers get records back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr6.h"

// Longest line a writer puts in a file (the reader takes longer ones).
inline constexpr size_t kDumpWriteLineMax = 1023;
// The header is held to 1021 characters so that, with its two-byte length
// prefix, its encoded form still fits in 1023 bytes.
inline constexpr size_t kDumpHeaderMax = 1021;

// An alert the baseline raised in the interval: the count (transactions or
// bytes) against its band, and the fold of the deviation that drew the band.
struct DumpAlert {
  enum Side : uint8_t { none, high, low };
  Side side = none;
  double value = 0, mean = 0, deviation = 0;
  int32_t fold = 0;
  bool operator==(const DumpAlert&) const = default;
};

// A switch of the rule set in force (numbered from 1).
struct DumpRuleChange {
  bool changed = false;
  int32_t from = 0, to = 0;
  bool operator==(const DumpRuleChange&) const = default;
};

// "CR<id>|NL..|PR..|PL..|SH/SL..|BH/BL..|RC..\n|\n"
struct HeaderRecord {
  std::string id;  // CR: two random numbers around the start time, lower-case hex
  bool has_exporter = false;  // NL: the exporter heard last
  uint32_t exporter = 0;
  bool has_counts = false;  // PR, PL: export packets and losses (with NL only)
  int32_t export_packets = 0, export_lost = 0;
  DumpAlert entry;        // SH, SL: transactions
  DumpAlert traffic;      // BH, BL: bytes
  DumpRuleChange rules;   // RC
  bool operator==(const HeaderRecord&) const = default;
};

// "EG..|VE..|RC..|DL..|CL..|OO..|OM..|SQ..|EQ..|ST..|CT..|DI1": one exporter's
// export sequence in the interval. The loss counts are signed and written
// unsigned.
struct ExporterRecord {
  uint32_t source_id = 0, version = 0, received = 0;
  int32_t lost_before = 0, lost_within = 0;
  uint32_t out_of_order = 0, stale = 0, first_seq = 0, end_seq = 0, first_interval = 0,
           record_count = 0;
  bool operator==(const ExporterRecord&) const = default;
};

// "TI..|BY..|...|DU..": one transaction. An IPv6 one (.v6 files) carries
// its addresses in src6, dst6 and nexthop6 (S6, D6, N6), an IPv4 one in src,
// dst and nexthop (SI, DI, NH); the others stay zero.
struct TransactionRecord {
  bool v6 = false;
  uint32_t time = 0;  // TI: start
  double bytes = 0, packets = 0, flows = 0;
  uint32_t src = 0, dst = 0, nexthop = 0;
  qx::Addr6 src6, dst6, nexthop6;
  uint32_t sport = 0, dport = 0, proto = 0, in_if = 0, out_if = 0, tos = 0;
  uint32_t src_as = 0, dst_as = 0;
  uint32_t duration = 0;  // DU: end less start
  bool operator==(const TransactionRecord&) const = default;
};

// --- writing. Each returns the line's length; out has room for
// kDumpWriteLineMax + 1 characters and is NUL-terminated.

// The header: text past kDumpHeaderMax is cut, never the closing "|\n".
size_t format_header(const HeaderRecord& r, char* out);
std::string format_header(const HeaderRecord& r);
size_t format_exporter(const ExporterRecord& r, char* out);
std::string format_exporter(const ExporterRecord& r);
// all_fields: the v9 form of the IPv4 line, which always carries the port,
// protocol, next hop, interface and AS fields; the classic form leaves out
// those that are zero. The IPv6 line has one form.
size_t format_transaction(const TransactionRecord& r, char* out, bool all_fields);

// The start of the interval from a header's id. The random numbers around
// it have 31 bits, so most splits are ruled out; when more than one remains,
// the time nearest ref (the time in the final log's name, else the run's
// first transaction) is taken. False when the time cannot be told.
bool header_time(std::string_view id, bool have_ref, uint32_t ref, uint32_t* out);

// --- reading

// A number of an alert field as the line gives it ("%4.2f"), without the
// padding: for readers that show it as text.
std::string alert_value_text(double v);

enum class DumpRecordKind { header, exporter, transaction };

// One parsed line; only the member its kind names is filled.
struct DumpRecord {
  DumpRecordKind kind = DumpRecordKind::header;
  HeaderRecord header;
  ExporterRecord exporter;
  TransactionRecord transaction;
};

// True when line is a well-formed dump line; fills *out when given.
bool parse_dump_record(std::string_view line, DumpRecord* out);

// The same grammar as tags and value texts, for the reader (to tell a well
// decoded line from a misdecoded one) and for the tests.

// transaction6: the IPv6 transaction line of the .v6 files.
enum class DumpLineKind { header, exporter, transaction, transaction6 };

struct DumpField {
  std::string_view tag;    // two upper-case letters
  std::string_view value;  // text after the tag (the RC value keeps its line feed)
};

struct DumpLine {
  DumpLineKind kind;
  std::vector<DumpField> fields;  // in line order; the first is CR, EG or TI
};

// True when line is a well-formed header ("CR...|\n"), exporter statistics
// ("EG...") or transaction ("TI...") line; fills *out when given. The views
// in *out point into line.
bool parse_dump_line(std::string_view line, DumpLine* out = nullptr);
