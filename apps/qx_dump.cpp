// qx_dump: prints the lines of dump files (final or working logs) in clear,
// and answers questions about them: which transactions match a filter, in a
// time window, over a whole directory; top N and grouped sums.
//
// text (default): an aligned table a person reads (query/table_text.h). raw:
// every decoded line as it is, followed by a line feed unless it already ends
// in one (the header line does; an RC field inside it carries one more). csv: one row per line with a fixed column set (narrowed to the
// chosen line types with --type), after one row of column names. json: one
// JSON object per line (JSON Lines), present fields only. docs/dump-format.md
// describes the columns.
//
// Files are read as a stream in a window of fixed size, so memory does not
// grow with the input. Several files are decoded in parallel, one file per
// thread (a file's lines depend on each other), and printed in file order.
//
// Exit status: 0 when every file decoded; 1 when a file could not be opened
// or is cut short or damaged (the lines before the fault are still printed,
// the message names the file and the byte offset); 2 for a usage error, a
// malformed filter, a malformed client identifier, or a question the files
// cannot answer (--by exporter on files without exporter statistics lines).
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/addr6.h"
#include "format/dump_reader.h"
#include "format/line_codec.h"
#include "query/baseline_file.h"
#include "query/exporters.h"
#include "query/filter.h"
#include "query/flow.h"
#include "query/follow.h"
#include "query/plot.h"
#include "query/report.h"
#include "query/summary.h"
#include "query/table_text.h"

namespace {

using query::header_time;
using query::hex_value;

const char kUsage[] =
    "usage: qx_dump [OPTION]... FILE|DIR|-...\n"
    "       qx_dump [OPTION]... -R DIR\n"
    "Prints the lines of quorix dump files (final or working logs) in clear, or\n"
    "answers questions about them.\n"
    "\n"
    "Input:\n"
    "  FILE                     a final log or working log; several are read in order\n"
    "  -                        standard input\n"
    "  DIR, -R DIR              every final log (NAME_XXXXXXXX) below DIR, recursively,\n"
    "                           in time order of the time in the names\n"
    "  --v6                     DIR and -R DIR take the IPv6 files (NAME_XXXXXXXX.v6)\n"
    "                           instead; a FILE may be either kind without it\n"
    "  --from TIME, --to TIME   only files and lines in [from, to): files by the time\n"
    "                           in their names, lines by their own time; TIME is\n"
    "                           ISO 8601 (2026-12-16T10:00:00, optional Z or +01:00)\n"
    "                           or YYYY-MM-DD[ HH:MM[:SS]], local time unless --utc\n"
    "  --utc                    TIME without a zone is UTC; the table shows UTC\n"
    "  --client-id W0,W1,W2,W3  client identifier the files were written with: four\n"
    "                           32-bit words, decimal or 0x-hexadecimal (default:\n"
    "                           the QX_CLIENT_ID environment variable, else 0,0,0,0)\n"
    "  --strict                 stop reading a file at its first damaged line; by\n"
    "                           default reading goes on at the next run after it\n"
    "                           (the bytes skipped are reported, exit status 1)\n"
    "\n"
    "Selection:\n"
    "  --type T[,T]             header, exporter and/or transaction lines only; with\n"
    "                           --format csv only their columns\n"
    "  --filter EXPR            transactions matching EXPR (other line types pass):\n"
    "                           [src|dst] host|net|port|as ..., proto tcp|udp|N,\n"
    "                           [in|out] if N, bytes|packets|flows|duration|tos OP N,\n"
    "                           OP = == != > < >= <=, N may end in k M G; joined\n"
    "                           with and, or, not and parentheses\n"
    "\n"
    "Output:\n"
    "  --format text            an aligned table: local time (UTC with --utc),\n"
    "                           protocol, source and destination address:port,\n"
    "                           packets, bytes, flows; intervals and exporters as\n"
    "                           short lines (default)\n"
    "  --format raw             the decoded lines as they are written\n"
    "  --format csv             one row per line, fields decoded by tag\n"
    "  --format json            one JSON object per line, fields decoded by tag\n"
    "  --signed-ports           negated ports as negative numbers (-80, not 4294967216)\n"
    "  --top N                  the N largest groups of --by (default 10 with --by)\n"
    "  --by F                   src, dst, ip (either), sport, dport, port (either),\n"
    "                           proto, as (either), if (either), in_if, out_if,\n"
    "                           src_as, dst_as, tos, nexthop\n"
    "  --by exporter            datagrams and sequence losses per exporter, from the\n"
    "                           exporter statistics lines of quorix_nf files\n"
    "                           (transactions do not record their exporter)\n"
    "  --order O                bytes (default), packets, flows or transactions\n"
    "  --aggregate F[,F]...     group transactions by these fields, sum the counters\n"
    "  --threads N              decode up to N files at once (default: processors)\n"
    "  --plot traffic -o FILE   bits/s, packets/s, flows/s and transactions per\n"
    "                           minute as an SVG, gaps left open, the baseline\n"
    "                           alerts and rule switches marked, values as tooltips\n"
    "    [--baseline BASELINE_FILE [--conf BASELINE_CONF]]\n"
    "                           with the weekly baseline band behind the hours shown\n"
    "    [--split proto]        one line per protocol (TCP, UDP, ICMP, other)\n"
    "  --report -o FILE [--baseline BASELINE_FILE [--conf BASELINE_CONF]]\n"
    "                           one self-contained HTML page: the traffic pictures,\n"
    "                           top 10 sources, destinations, ports and protocols\n"
    "                           with shares, exporter statistics, alerts and rule\n"
    "                           switches, the weekly baseline\n"
    "  --plot baseline BASELINE_FILE [--conf BASELINE_CONF] -o FILE\n"
    "                           the weekly baseline of a baseline data file as an\n"
    "                           SVG: mean, max and min per hour of the week, and\n"
    "                           the alert band from the folds of BASELINE_CONF\n"
    "  --follow DIR             print each final log published in DIR from now on (or\n"
    "                           its --top table) as it appears, like tail -f, until\n"
    "                           interrupted; the working log is never read\n"
    "  --version                the version\n"
    "  -h, --help               this text\n"
    "\n"
    "Examples:\n"
    "  qx_dump out/pkt_69823A80                        a file as a table\n"
    "  qx_dump --format raw out/pkt_69823A80           the lines as written\n"
    "  qx_dump --format csv --type transaction -R out  all transactions as CSV\n"
    "  zcat pkt.gz | qx_dump -                         from standard input\n"
    "  qx_dump -R out --from '2026-12-16 08:00' --to '2026-12-16 09:00'\n"
    "  qx_dump -R out --filter 'src net 10.0.0.0/8 and dst port 443 and bytes > 1M'\n"
    "  qx_dump -R out --top 10 --by ip --order bytes   ten addresses with most bytes\n"
    "  qx_dump -R out --aggregate src,dport,proto --format json\n"
    "  qx_dump --plot traffic -R out --from 2026-12-15 --to 2026-12-16 -o traffic.svg\n"
    "  qx_dump --follow out --top 5 --by ip            live: each new file's top five\n"
    "  qx_dump --plot baseline baseline.dat --conf baseline.conf -o baseline.svg\n"
    "  qx_dump --report -R out --from 2026-12-01 --to 2026-12-08 -o week.html\n"
    "\n"
    "Exit status: 0 all files read, 1 a file unreadable or damaged, 2 usage error\n"
    "or a question the files cannot answer (--by exporter without exporter lines).\n";

enum class Format { text, raw, csv, json };

// ------------------------------------------------------------------ columns

enum Col : uint8_t {
  c_file, c_run, c_line, c_type,
  // header line
  c_id, c_time, c_exporter, c_export_packets, c_export_lost, c_entry_alert, c_entry_count,
  c_entry_mean, c_entry_deviation, c_entry_fold, c_traffic_alert, c_traffic_bytes,
  c_traffic_mean, c_traffic_deviation, c_traffic_fold, c_rule_from, c_rule_to,
  // exporter statistics line
  c_source_id, c_version, c_received, c_lost_before, c_lost_within, c_out_of_order, c_stale,
  c_first_seq, c_end_seq, c_first_interval, c_record_count,
  // transaction line (c_time above is its start)
  c_bytes, c_packets, c_flows, c_src, c_dst, c_sport, c_dport, c_proto, c_nexthop, c_in_if,
  c_out_if, c_tos, c_src_as, c_dst_as, c_duration,
  kNumColumns
};

const char* const kColumns[kNumColumns] = {
    "file", "run", "line", "type",
    "id", "time", "exporter", "export_packets", "export_lost", "entry_alert", "entry_count",
    "entry_mean", "entry_deviation", "entry_fold", "traffic_alert", "traffic_bytes",
    "traffic_mean", "traffic_deviation", "traffic_fold", "rule_from", "rule_to",
    "source_id", "version", "received", "lost_before", "lost_within", "out_of_order", "stale",
    "first_seq", "end_seq", "first_interval", "record_count",
    "bytes", "packets", "flows", "src", "dst", "sport", "dport", "proto", "nexthop", "in_if",
    "out_if", "tos", "src_as", "dst_as", "duration"};

enum TypeBit : unsigned { t_header = 1, t_exporter = 2, t_transaction = 4, t_all = 7 };

// Which line types have a column.
unsigned column_types(int c) {
  if (c <= c_type) return t_all;
  if (c == c_time) return t_header | t_transaction;
  if (c <= c_rule_to) return t_header;
  if (c <= c_record_count) return t_exporter;
  return t_transaction;
}

enum Kind : uint8_t { k_unset, k_str, k_num, k_null };

// One output row: cell texts in a scratch buffer, found by column index.
struct Row {
  std::string scratch;
  struct Cell {
    uint32_t off, len;
    Kind kind;
  } cells[kNumColumns];
  void clear() {
    scratch.clear();
    for (Cell& c : cells) c.kind = k_unset;
  }
  void put(Col c, std::string_view text, Kind kind) {
    cells[c] = Cell{static_cast<uint32_t>(scratch.size()), static_cast<uint32_t>(text.size()), kind};
    scratch.append(text);
  }
  void str(Col c, std::string_view t) { put(c, t, k_str); }
  void num(Col c, std::string_view t) { put(c, t, k_num); }
  void u32(Col c, uint32_t v) {
    char b[16];
    auto res = std::to_chars(b, b + sizeof b, v);
    put(c, std::string_view(b, static_cast<size_t>(res.ptr - b)), k_num);
  }
  void i64(Col c, int64_t v) {
    char b[24];
    auto res = std::to_chars(b, b + sizeof b, v);
    put(c, std::string_view(b, static_cast<size_t>(res.ptr - b)), k_num);
  }
  // A printed decimal (from %d, %.0f or %4.2f): blanks trimmed; inf and nan
  // are kept as text in CSV and become null in JSON.
  void decimal(Col c, std::string_view t) {
    while (!t.empty() && t[0] == ' ') t.remove_prefix(1);
    std::string_view u = t;
    if (!u.empty() && u[0] == '-') u.remove_prefix(1);
    put(c, t, u == "inf" || u == "nan" ? k_null : k_num);
  }
  void addr(Col c, uint32_t a) {
    char b[16];
    char* p = b;
    for (int i = 3; i >= 0; --i) {
      p = std::to_chars(p, b + sizeof b, (a >> (8 * i)) & 255).ptr;
      if (i) *p++ = '.';
    }
    put(c, std::string_view(b, static_cast<size_t>(p - b)), k_str);
  }
  std::string_view text(int c) const { return std::string_view(scratch).substr(cells[c].off, cells[c].len); }
};

std::string dotted(uint32_t a) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

// ISO 8601 UTC; the date part is kept from the previous call, since
// consecutive lines nearly always share a day.
class IsoTime {
 public:
  std::string_view format(uint32_t t) {
    uint32_t day = t / 86400;
    if (!valid_ || day != day_) {
      time_t tt = static_cast<time_t>(day) * 86400;
      struct tm tm;
      gmtime_r(&tt, &tm);
      strftime(buf_, sizeof buf_, "%Y-%m-%dT", &tm);
      date_len_ = strlen(buf_);
      day_ = day;
      valid_ = true;
    }
    uint32_t s = t % 86400;
    char* p = buf_ + date_len_;
    unsigned parts[3] = {s / 3600, s / 60 % 60, s % 60};
    for (int i = 0; i < 3; ++i) {
      *p++ = static_cast<char>('0' + parts[i] / 10);
      *p++ = static_cast<char>('0' + parts[i] % 10);
      *p++ = i < 2 ? ':' : 'Z';
    }
    return std::string_view(buf_, static_cast<size_t>(p - buf_));
  }

 private:
  char buf_[48];
  size_t date_len_ = 0;
  uint32_t day_ = 0;
  bool valid_ = false;
};

uint32_t udec_value(std::string_view v) {
  uint32_t n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n;
}

void header_fields(const DumpLine& dl, Row* row, IsoTime* iso, bool have_ref, uint32_t ref) {
  row->str(c_type, "header");
  for (const DumpField& f : dl.fields) {
    std::string_view v = f.value;
    if (f.tag == "CR") {
      row->str(c_id, v);
      uint32_t t;
      if (header_time(v, have_ref, ref, &t)) row->str(c_time, iso->format(t));
    } else if (f.tag == "NL") {
      row->addr(c_exporter, hex_value(v));
    } else if (f.tag == "PR") {
      row->decimal(c_export_packets, v);
    } else if (f.tag == "PL") {
      row->decimal(c_export_lost, v);
    } else if (f.tag == "RC") {
      size_t comma = v.find(',');
      row->decimal(c_rule_from, v.substr(0, comma));
      row->decimal(c_rule_to, v.substr(comma + 1, v.size() - comma - 2));
    } else {
      // SH, SL (transactions) and BH, BL (bytes): value, mean, deviation, fold.
      bool entry = f.tag[0] == 'S';
      row->str(entry ? c_entry_alert : c_traffic_alert, f.tag[1] == 'H' ? "high" : "low");
      Col first = entry ? c_entry_count : c_traffic_bytes;
      for (int i = 0; i < 4; ++i) {
        size_t comma = v.find(',');
        row->decimal(static_cast<Col>(first + i), v.substr(0, comma));
        v.remove_prefix(comma == std::string_view::npos ? v.size() : comma + 1);
      }
    }
  }
}

void exporter_fields(const DumpLine& dl, Row* row) {
  row->str(c_type, "exporter");
  // Fields in line order: EG VE RC DL CL OO OM SQ EQ ST CT DI.
  static const Col kCols[] = {c_source_id, c_version,    c_received,  c_lost_before,
                              c_lost_within, c_out_of_order, c_stale, c_first_seq,
                              c_end_seq,   c_first_interval, c_record_count};
  for (size_t i = 0; i < dl.fields.size() && i < std::size(kCols); ++i) {
    // The loss counts are signed; the line prints them as unsigned.
    if (kCols[i] == c_lost_before || kCols[i] == c_lost_within)
      row->i64(kCols[i], static_cast<int32_t>(udec_value(dl.fields[i].value)));
    else
      row->num(kCols[i], dl.fields[i].value);
  }
}

void transaction_fields(const DumpLine& dl, Row* row, IsoTime* iso, bool signed_ports) {
  row->str(c_type, "transaction");
  // The classic collector leaves out fields that are zero.
  for (Col c : {c_bytes, c_packets, c_flows, c_sport, c_dport, c_proto, c_in_if, c_out_if, c_tos,
                c_src_as, c_dst_as, c_duration})
    row->num(c, "0");
  const bool v6 = dl.kind == DumpLineKind::transaction6;
  for (Col c : {c_src, c_dst, c_nexthop}) row->str(c, v6 ? "::" : "0.0.0.0");
  // IPv6 addresses (.v6 files) in their standard text form
  auto addr6 = [&](Col c, std::string_view v) {
    qx::Addr6 a;
    if (qx::Addr6::from_hex32(v.data(), v.size(), &a)) row->str(c, a.str());
  };
  for (const DumpField& f : dl.fields) {
    std::string_view v = f.value;
    switch (f.tag[0] << 8 | f.tag[1]) {
      case 'S' << 8 | '6': addr6(c_src, v); break;
      case 'D' << 8 | '6': addr6(c_dst, v); break;
      case 'N' << 8 | '6': addr6(c_nexthop, v); break;
      case 'T' << 8 | 'I': row->str(c_time, iso->format(hex_value(v))); break;
      case 'B' << 8 | 'Y': row->decimal(c_bytes, v); break;
      case 'P' << 8 | 'K': row->decimal(c_packets, v); break;
      case 'F' << 8 | 'L': row->decimal(c_flows, v); break;
      case 'S' << 8 | 'I': row->addr(c_src, hex_value(v)); break;
      case 'D' << 8 | 'I': row->addr(c_dst, hex_value(v)); break;
      case 'S' << 8 | 'P':
      case 'D' << 8 | 'P': {
        Col c = f.tag[0] == 'S' ? c_sport : c_dport;
        uint32_t p = hex_value(v);
        if (signed_ports) row->i64(c, static_cast<int32_t>(p));
        else row->u32(c, p);
        break;
      }
      case 'P' << 8 | 'R': row->u32(c_proto, hex_value(v)); break;
      case 'N' << 8 | 'H': row->addr(c_nexthop, hex_value(v)); break;
      case 'M' << 8 | 'I': row->u32(c_in_if, hex_value(v)); break;
      case 'M' << 8 | 'O': row->u32(c_out_if, hex_value(v)); break;
      case 'T' << 8 | 'S': row->u32(c_tos, hex_value(v)); break;
      case 'A' << 8 | 'S': row->u32(c_src_as, hex_value(v)); break;
      case 'A' << 8 | 'D': row->u32(c_dst_as, hex_value(v)); break;
      case 'D' << 8 | 'U': row->u32(c_duration, hex_value(v)); break;
      default: break;
    }
  }
}

std::string csv_cell(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// Length of a valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// A JSON string. File names are bytes, not always UTF-8: a byte that is not
// part of a valid UTF-8 sequence is written as the character of the same
// number (\u00XX), so the output stays valid JSON and the byte can be told.
std::string json_string(std::string_view s) {
  std::string q = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = utf8_sequence(s, i);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || n == 0) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      q += buf;
      n = 1;
    } else {
      q.append(s.substr(i, n));
      i += n;
      continue;
    }
    i += 1;
  }
  return q + "\"";
}

// --------------------------------------------------------------- options

struct Options {
  Format format = Format::text;
  bool utc = false;       // the table's times in UTC
  bool heading = false;   // the table's column names go before its first line
  unsigned types = t_all;
  bool signed_ports = false;
  query::Filter filter;
  bool have_from = false, have_to = false;
  uint32_t from = 0, to = 0;
  // summaries
  bool summary = false;
  bool by_exporter = false;  // --by exporter: the exporter statistics lines
  std::vector<query::Field> fields;
  bool either_side = false;
  query::Order order = query::Order::bytes;
  size_t top = 0;
  const uint32_t* client = nullptr;
  DumpDamage damage = DumpDamage::skip;  // --strict: stop at the first damage
  // CSV columns in print order
  std::vector<int> columns;
  // --plot traffic: one list of intervals per input file
  std::vector<std::vector<query::IntervalPoint>>* plot = nullptr;
  // --report: what the page needs, gathered per thread and merged here
  query::ReportData* report = nullptr;
};

bool in_window(const Options& o, uint32_t t) {
  return (!o.have_from || t >= o.from) && (!o.have_to || t < o.to);
}

// ------------------------------------------------------------- one file

// Where a file's output goes: appended to a buffer that is handed on in
// pieces, so memory stays bounded whatever the file's size.
class Sink {
 public:
  virtual ~Sink() = default;
  std::string buf;
  void maybe_flush() {
    if (buf.size() >= kChunk) flush();
  }
  virtual void flush() = 0;
  static constexpr size_t kChunk = 1 << 16;
};

// Decodes one file and prints its lines, or adds its transactions to a
// summary. Header lines of a file without a time in its name are held back
// until the run's first transaction gives a reference time (or the run ends).
class FileJob {
 public:
  FileJob(const std::string& path, const Options& opts, Sink* sink, query::Summary* summary,
          query::ExporterTally* exporters, std::vector<query::IntervalPoint>* points,
          query::ReportData* report = nullptr)
      : path_(path), opts_(opts), sink_(sink), summary_(summary), exporters_(exporters), points_(points),
        report_(report), lines_(opts.utc) {
    have_file_time_ = dump_final_log_name(path, &file_time_) || dump_final_log6_name(path, &file_time_);
    csv_file_ = csv_cell(path);
    json_file_ = json_string(path);
    plain_text_ = opts.format == Format::raw && summary == nullptr && exporters == nullptr &&
                  points == nullptr && opts.types == t_all &&
                  opts.filter.empty() && !opts.have_from && !opts.have_to;
  }

  void line(std::string_view text, int run) {
    ++line_no_;
    if (plain_text_) {
      print_text(text);
      return;
    }
    if (run != run_) {
      flush_pending(false, 0);
      run_ = run;
      run_ref_ = have_file_time_;
      ref_ = file_time_;
      run_selected_ = true;
    }
    char lead = text[0];
    if (lead == 'T' && !run_ref_) {
      run_ref_ = true;
      ref_ = hex_value(text.substr(2, 8));
      flush_pending(true, ref_);
    }
    if (lead == 'C') {
      if (!run_ref_) {
        pending_.push_back(Pending{std::string(text), run, line_no_});
        return;
      }
    } else if (!pending_.empty()) {
      pending_.push_back(Pending{std::string(text), run, line_no_});
      return;
    }
    emit(text, run, line_no_, run_ref_, ref_);
  }

  // End of the file's lines: held-back headers go out without a reference.
  // A final log's name gives the end of its last interval.
  void finish_lines() {
    flush_pending(false, 0);
    if (exporters_ != nullptr) exporters_->end_run();
    if (report_ != nullptr) report_->exporters()->end_run();
    if (points_ != nullptr && !points_->empty() && have_file_time_) points_->back().end = file_time_;
  }

 private:
  struct Pending {
    std::string text;
    int run;
    size_t line_no;
  };

  void flush_pending(bool have_ref, uint32_t ref) {
    for (const Pending& p : pending_) emit(p.text, p.run, p.line_no, have_ref, ref);
    pending_.clear();
  }

  void print_text(std::string_view l) {
    sink_->buf.append(l);
    if (l.empty() || l.back() != '\n') sink_->buf += '\n';
    sink_->maybe_flush();
  }

  void emit(std::string_view text, int run, size_t line_no, bool have_ref, uint32_t ref) {
    if (!parse_dump_line(text, &dl_)) return;  // the reader hands out none such
    unsigned type = dl_.kind == DumpLineKind::header     ? t_header
                    : dl_.kind == DumpLineKind::exporter ? t_exporter
                                                         : t_transaction;
    if (type == t_header) {
      // A run is in the window when its interval starts before its end; the
      // files were already picked by the time in their names.
      uint32_t t;
      run_selected_ = !opts_.have_to || !header_time(dl_.fields[0].value, have_ref, ref, &t) ||
                      t < opts_.to;
    }
    if (exporters_ != nullptr) {
      tally_exporters(type, exporters_);
      return;
    }
    if (report_ != nullptr && type != t_transaction) tally_exporters(type, report_->exporters());
    if (type != t_transaction && !run_selected_) return;
    if (type == t_transaction) {
      query::flow_from_line(dl_, &flow_);
      if (!in_window(opts_, flow_.time) || !opts_.filter.matches(flow_)) return;
      if (report_ != nullptr) report_->add_flow(flow_);
      if (points_ != nullptr) {
        if (!points_->empty()) {
          query::IntervalPoint& p = points_->back();
          p.transactions += 1;
          p.bytes += flow_.bytes;
          p.packets += flow_.packets;
          p.flows += flow_.flows;
          query::Counters& c = p.by_proto[query::proto_group(flow_.proto)];
          c.transactions += 1;
          c.bytes += flow_.bytes;
          c.packets += flow_.packets;
          c.flows += flow_.flows;
        }
        return;
      }
      if (summary_ != nullptr) {
        summary_->add(flow_);
        return;
      }
    }
    if (report_ != nullptr && type == t_header) {
      uint32_t t = 0;
      bool known = header_time(dl_.fields[0].value, have_ref, ref, &t);
      report_->add_header(dl_, known, t);
    }
    if (points_ != nullptr && type == t_header) {
      add_point(have_ref, ref);
      return;
    }
    if (summary_ != nullptr || points_ != nullptr || (opts_.types & type) == 0) return;
    if (opts_.format == Format::raw) {
      print_text(text);
      return;
    }
    if (opts_.format == Format::text) {
      print_readable(have_ref, ref);
      return;
    }
    row_.clear();
    row_.num(c_run, std::to_string(run));
    row_.num(c_line, std::to_string(line_no));
    switch (dl_.kind) {
      case DumpLineKind::header: header_fields(dl_, &row_, &iso_, have_ref, ref); break;
      case DumpLineKind::exporter: exporter_fields(dl_, &row_); break;
      case DumpLineKind::transaction:
      case DumpLineKind::transaction6: transaction_fields(dl_, &row_, &iso_, opts_.signed_ports); break;
    }
    std::string& out = sink_->buf;
    if (opts_.format == Format::csv) {
      bool first = true;
      for (int c : opts_.columns) {
        if (!first) out += ',';
        first = false;
        if (c == c_file) out += csv_file_;
        else if (row_.cells[c].kind != k_unset) out.append(row_.text(c));
      }
    } else {
      out += "{\"file\":";
      out += json_file_;
      for (int c = c_run; c < kNumColumns; ++c) {
        const Row::Cell& cell = row_.cells[c];
        if (cell.kind == k_unset) continue;
        out += ",\"";
        out += kColumns[c];
        out += "\":";
        if (cell.kind == k_null) {
          out += "null";
        } else if (cell.kind == k_num) {
          out.append(row_.text(c));
        } else {
          out += '"';
          out.append(row_.text(c));  // never needs escaping: tags, digits, dots
          out += '"';
        }
      }
      out += '}';
    }
    out += '\n';
    sink_->maybe_flush();
  }

  void print_readable(bool have_ref, uint32_t ref) {
    std::string& out = sink_->buf;
    switch (dl_.kind) {
      case DumpLineKind::header: {
        uint32_t t = 0;
        bool known = header_time(dl_.fields[0].value, have_ref, ref, &t);
        lines_.header(dl_, known, t, &out);
        break;
      }
      case DumpLineKind::exporter: lines_.exporter(dl_, &out); break;
      case DumpLineKind::transaction:
      case DumpLineKind::transaction6: lines_.transaction(flow_, &out); break;
    }
    sink_->maybe_flush();
  }

  // --by exporter: the header opens an interval, its exporter lines are
  // counted; transactions name no exporter and are passed over.
  void tally_exporters(unsigned type, query::ExporterTally* exporters) {
    if (type == t_header) {
      exporters->end_run();
      if (!run_selected_) return;
      bool have_nl = false, have_pr = false;
      uint32_t nl = 0;
      for (const DumpField& f : dl_.fields) {
        if (f.tag == "NL") have_nl = true, nl = hex_value(f.value);
        if (f.tag == "PR") have_pr = true;
      }
      exporters->begin_run(have_nl, nl, have_pr);
    } else if (type == t_exporter && run_selected_) {
      exporters->add_line(dl_);
    }
  }

  // A header opens an interval for the picture, with its alerts.
  void add_point(bool have_ref, uint32_t ref) {
    query::IntervalPoint p;
    if (!header_time(dl_.fields[0].value, have_ref, ref, &p.time)) {
      if (!have_ref) return;
      p.time = ref;
    }
    for (const DumpField& f : dl_.fields) {
      if (f.tag == "SH" || f.tag == "SL") p.entry_alert = f.tag[1];
      if (f.tag == "BH" || f.tag == "BL") p.traffic_alert = f.tag[1];
      if (f.tag == "RC") {
        p.rule_from = atoi(std::string(f.value).c_str());
        p.rule_to = atoi(std::string(f.value.substr(f.value.find(',') + 1)).c_str());
      }
    }
    // A run's interval ends where the next run's begins.
    if (!points_->empty() && points_->back().time < p.time) points_->back().end = p.time;
    points_->push_back(p);
  }

  std::string path_;
  const Options& opts_;
  Sink* sink_;
  query::Summary* summary_;
  query::ExporterTally* exporters_;
  std::vector<query::IntervalPoint>* points_;
  query::ReportData* report_;
  bool plain_text_ = false;
  bool have_file_time_ = false;
  uint32_t file_time_ = 0;
  std::string csv_file_, json_file_;
  size_t line_no_ = 0;
  int run_ = 0;
  bool run_ref_ = false;
  uint32_t ref_ = 0;
  bool run_selected_ = true;
  std::vector<Pending> pending_;
  DumpLine dl_;
  query::Flow flow_;
  Row row_;
  IsoTime iso_;
  query::TextLines lines_;
};

DumpReadResult read_input(const std::string& path, const uint32_t client[4], DumpDamage damage,
                          const DumpLineFn& fn) {
  if (path == "-") return read_dump_fd_each(0, "-", client, fn, damage);
  return read_dump_file_each(path, client, fn, damage);
}

// ------------------------------------------------------------- many files

// Decodes files on a pool of threads. Output leaves in file order: the file
// at the head of the list writes straight through; the others buffer up to
// one chunk and then wait their turn, so memory stays bounded.
class Runner {
 public:
  Runner(const std::vector<std::string>& files, const Options& opts, unsigned threads)
      : files_(files), opts_(opts), tasks_(files.size()), threads_(threads) {}

  // Returns the exit status part from reading (0 or 1); summaries are
  // merged into *total and exporter lines into *tally when given.
  int run(query::Summary* total, query::ExporterTally* tally) {
    std::vector<std::unique_ptr<query::Summary>> partial;
    std::vector<query::ExporterTally> tallies;
    unsigned n = std::max(1u, std::min<unsigned>(threads_, static_cast<unsigned>(files_.size())));
    for (unsigned i = 0; i < n; ++i)
      partial.push_back(total == nullptr ? nullptr
                                         : std::make_unique<query::Summary>(total->fields(),
                                                                            total->either_side()));
    tallies.resize(n);
    auto tally_of = [&](unsigned i) { return tally == nullptr ? nullptr : &tallies[i]; };
    std::vector<std::unique_ptr<query::ReportData>> reports;
    for (unsigned i = 0; i < n; ++i)
      reports.push_back(opts_.report == nullptr ? nullptr : std::make_unique<query::ReportData>());
    if (n == 1) {
      work(partial[0].get(), tally_of(0), reports[0].get());
    } else {
      std::vector<std::thread> pool;
      for (unsigned i = 0; i < n; ++i)
        pool.emplace_back([this, &partial, &tally_of, &reports, i] {
          work(partial[i].get(), tally_of(i), reports[i].get());
        });
      for (std::thread& t : pool) t.join();
    }
    if (opts_.report != nullptr)
      for (auto& r : reports) opts_.report->merge(*r);
    // Partial summaries hold sums of whole numbers, so the merge order does
    // not change the result.
    if (total != nullptr)
      for (auto& p : partial) total->merge(*p);
    if (tally != nullptr)
      for (auto& t : tallies) tally->merge(t);
    return failed_ ? 1 : 0;
  }

 private:
  struct Task {
    std::string buf;
    std::vector<std::string> errors;
    bool done = false;
  };

  class TaskSink : public Sink {
   public:
    TaskSink(Runner* r, size_t i) : runner_(r), index_(i) {}
    void flush() override { runner_->flush_task(index_, &buf, false); }

   private:
    Runner* runner_;
    size_t index_;
  };

  // Writes a task's buffered output once it is at the head; at the end of
  // a task also moves the head on past every finished task.
  void flush_task(size_t i, std::string* buf, bool done) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!done) {
      cv_.wait(lock, [&] { return head_ == i; });
      write(*buf);
      buf->clear();
      return;
    }
    tasks_[i].done = true;
    if (head_ != i) {
      tasks_[i].buf = std::move(*buf);
      return;
    }
    write(*buf);
    buf->clear();
    finish_head();
    while (head_ < tasks_.size() && tasks_[head_].done) {
      write(tasks_[head_].buf);
      tasks_[head_].buf = std::string();
      finish_head();
    }
    cv_.notify_all();
  }

  void finish_head() {
    Task& t = tasks_[head_];
    if (!t.errors.empty()) {
      // Lines before the fault are on standard output; say where it stopped
      // and what was skipped.
      fflush(stdout);
      for (const std::string& e : t.errors) fprintf(stderr, "qx_dump: %s\n", e.c_str());
      failed_ = true;
    }
    ++head_;
  }

  void write(const std::string& s) {
    if (opts_.heading && !headed_ && !s.empty()) {
      std::string head = query::TextLines::heading();
      fwrite(head.data(), 1, head.size(), stdout);
      headed_ = true;
    }
    fwrite(s.data(), 1, s.size(), stdout);
  }

  void work(query::Summary* summary, query::ExporterTally* tally, query::ReportData* report) {
    for (;;) {
      size_t i = next_.fetch_add(1);
      if (i >= files_.size()) return;
      {
        // Finished files wait with their whole output until their turn, so
        // no thread runs more than a few files ahead of the one being
        // written.
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return i < head_ + 2 * threads_; });
      }
      TaskSink sink(this, i);
      FileJob job(files_[i], opts_, &sink, summary, tally, opts_.plot ? &(*opts_.plot)[i] : nullptr, report);
      DumpReadResult r = read_input(files_[i], opts_.client, opts_.damage,
                                    [&job](std::string_view line, int run, uint64_t) {
                                      job.line(line, run);
                                    });
      job.finish_lines();
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!r.ok) {
          tasks_[i].errors = std::move(r.skipped);
          if (!r.error.empty()) tasks_[i].errors.push_back(r.error);
        }
      }
      flush_task(i, &sink.buf, true);
    }
  }

  const std::vector<std::string>& files_;
  const Options& opts_;
  std::vector<Task> tasks_;
  unsigned threads_;
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t head_ = 0;
  bool failed_ = false;
  bool headed_ = false;
};

// ------------------------------------------------------------- summaries

std::string counter_text(double v) {
  char b[64];
  snprintf(b, sizeof b, "%.0f", v);
  return b;
}

// A summary table: key columns, then counters. quoted[i] marks key columns
// that are strings in JSON (addresses); "-" there is JSON null. Text ends
// with the total line.
std::string format_table(const std::vector<std::string>& names, size_t nkeys, const std::vector<bool>& quoted,
                         const std::vector<std::vector<std::string>>& table, Format format,
                         const std::string& total) {
  std::string out;
  if (format == Format::csv) {
    for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
    out += '\n';
    for (const auto& cells : table) {
      for (size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + cells[i];
      out += '\n';
    }
  } else if (format == Format::json) {
    for (const auto& cells : table) {
      out += '{';
      for (size_t i = 0; i < cells.size(); ++i) {
        out += (i ? ",\"" : "\"") + names[i] + "\":";
        out += i < nkeys && quoted[i] ? (cells[i] == "-" ? "null" : json_string(cells[i])) : cells[i];
      }
      out += "}\n";
    }
  } else {
    std::vector<size_t> width(names.size());
    for (size_t i = 0; i < names.size(); ++i) width[i] = names[i].size();
    for (const auto& cells : table)
      for (size_t i = 0; i < cells.size(); ++i) width[i] = std::max(width[i], cells[i].size());
    auto line = [&](const std::vector<std::string>& cells) {
      for (size_t i = 0; i < cells.size(); ++i) {
        if (i) out += "  ";
        // Keys left-aligned, counters right-aligned.
        std::string pad(width[i] - cells[i].size(), ' ');
        out += i < nkeys ? cells[i] + (i + 1 < cells.size() ? pad : "") : pad + cells[i];
      }
      out += '\n';
    };
    line(names);
    for (const auto& cells : table) line(cells);
    out += total;
  }
  return out;
}

void print_summary(const query::Summary& s, const Options& o, const std::string& by_name) {
  std::vector<query::Summary::Row> rows = s.rows(o.order, o.top);
  std::vector<std::string> names;
  std::vector<bool> address;
  if (s.either_side()) {
    names.push_back(by_name);
    address.push_back(query::field_is_address(s.fields()[0]));
  } else {
    for (query::Field f : s.fields()) {
      names.push_back(query::field_name(f));
      address.push_back(query::field_is_address(f));
    }
  }
  size_t nkeys = names.size();
  for (const char* c : {"transactions", "flows", "packets", "bytes"}) names.push_back(c);
  std::vector<std::vector<std::string>> table;
  for (const auto& r : rows) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < nkeys; ++i)
      cells.push_back(address[i] ? s.address_text(r.key, i)
                      : o.signed_ports && (s.fields()[s.either_side() ? 0 : i] == query::Field::sport ||
                                           s.fields()[s.either_side() ? 0 : i] == query::Field::dport)
                          ? std::to_string(static_cast<int32_t>(r.key[i]))
                          : std::to_string(r.key[i]));
    for (double v : {r.totals.transactions, r.totals.flows, r.totals.packets, r.totals.bytes})
      cells.push_back(counter_text(v));
    table.push_back(std::move(cells));
  }
  const query::Totals& t = s.total();
  std::string total = "total: " + counter_text(t.transactions) + " transactions, " + counter_text(t.flows) +
                      " flows, " + counter_text(t.packets) + " packets, " + counter_text(t.bytes) + " bytes\n";
  // The table for people adds shares and readable units.
  std::string out = o.format == Format::csv || o.format == Format::json
                        ? format_table(names, nkeys, address, table, o.format, total)
                        : query::summary_table(s, o.order, o.top, by_name, o.signed_ports);
  fwrite(out.data(), 1, out.size(), stdout);
}

// Transactions do not record their exporter: what --by exporter cannot answer.
const char kNoExporterPerTransaction[] =
    "the files do not record which exporter sent a transaction, so they hold no bytes, packets, flows "
    "or transactions per exporter; --by exporter counts each exporter's datagrams from its exporter "
    "statistics lines (quorix_nf files)";

// --by exporter: one row per source ID and version of the exporter lines.
// Returns 2 when the files hold no exporter lines but were written by qx_nf,
// which writes none: the question has no answer in them.
int print_exporters(const query::ExporterTally& t, const Options& o) {
  if (t.lines() == 0 && t.classic_runs() > 0) {
    fprintf(stderr,
            "qx_dump: --by exporter: the files hold no exporter statistics lines (qx_nf writes none), "
            "so they do not tell how much each exporter sent; each header's NL names only the exporter "
            "heard last in its interval\n");
    return 2;
  }
  std::vector<std::string> names = {"source_id", "version", "address",  "intervals",
                                    "datagrams", "lost",    "late",     "stale"};
  std::vector<std::vector<std::string>> table;
  for (const query::ExporterRow& r : t.rows(o.top)) {
    table.push_back({std::to_string(r.source_id), std::to_string(r.version),
                     r.address_known ? dotted(r.address) : "-", std::to_string(r.intervals),
                     std::to_string(r.datagrams), std::to_string(r.lost), std::to_string(r.late),
                     std::to_string(r.stale)});
  }
  std::string total = "total: " + std::to_string(t.lines()) + " exporter lines, " +
                      std::to_string(t.datagrams()) + " datagrams\n";
  std::string out = format_table(names, 3, {false, false, true}, table, o.format, total);
  fwrite(out.data(), 1, out.size(), stdout);
  if (t.classic_runs() > 0)
    fprintf(stderr,
            "qx_dump: --by exporter: %llu interval(s) of qx_nf files are not counted above: qx_nf writes "
            "no exporter statistics lines\n",
            static_cast<unsigned long long>(t.classic_runs()));
  if (t.shared_runs() > 0)
    fprintf(stderr,
            "qx_dump: --by exporter: in %llu interval(s) several exporters had the same source ID and "
            "version; the lines do not name their exporter, so such a row adds those exporters up\n",
            static_cast<unsigned long long>(t.shared_runs()));
  return 0;
}

// ------------------------------------------------------------- input list

// "2026-12-16T10:00:00Z", "2026-12-16 10:00", "2026-12-16"; a zone suffix
// (Z, +01:00, -0500) wins over utc.
bool parse_time(const char* text, bool utc, uint32_t* out) {
  struct tm tm {};
  int y, mo, d, h = 0, mi = 0, s = 0, n = 0;
  if (sscanf(text, "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || n != 10) return false;
  const char* p = text + n;
  if (*p == 'T' || *p == ' ') {
    int m = 0;
    if (sscanf(p + 1, "%2d:%2d%n", &h, &mi, &m) != 2 || m != 5) return false;
    p += 1 + m;
    if (*p == ':') {
      if (sscanf(p + 1, "%2d%n", &s, &m) != 1 || m != 2) return false;
      p += 1 + m;
    }
  }
  bool zone = false;
  long offset = 0;
  if (*p == 'Z') {
    zone = true;
    ++p;
  } else if (*p == '+' || *p == '-') {
    int zh, zm = 0, m = 0;
    if (sscanf(p + 1, "%2d%n", &zh, &m) != 1 || m != 2) return false;
    const char* q = p + 3;
    if (*q == ':') ++q;
    if (*q != '\0') {
      if (sscanf(q, "%2d%n", &zm, &m) != 1 || m != 2) return false;
      q += 2;
    }
    offset = (zh * 3600L + zm * 60L) * (*p == '-' ? -1 : 1);
    zone = true;
    p = q;
  }
  if (*p != '\0' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
    return false;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  time_t t = zone || utc ? timegm(&tm) - offset : mktime(&tm);
  if (t < 0 || t > static_cast<time_t>(UINT32_MAX)) return false;
  *out = static_cast<uint32_t>(t);
  return true;
}

struct NamedFile {
  uint32_t time;
  std::string path;
};

// Every final log below dir (with ipv6: every .v6 file), in time order of
// the names (ties by path).
bool collect_dir(const std::string& dir, std::vector<NamedFile>* out, std::string* error,
                 bool ipv6) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    *error = dir + ": cannot read directory: " + ec.message();
    return false;
  }
  std::vector<NamedFile> found;
  for (; it != end; it.increment(ec)) {
    if (ec) {
      *error = dir + ": cannot read directory: " + ec.message();
      return false;
    }
    uint32_t t;
    std::string p = it->path().string();
    if (!(ipv6 ? dump_final_log6_name(p, &t) : dump_final_log_name(p, &t))) continue;
    if (!it->is_regular_file(ec)) continue;
    found.push_back({t, p});
  }
  std::sort(found.begin(), found.end(), [](const NamedFile& a, const NamedFile& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  out->insert(out->end(), found.begin(), found.end());
  return true;
}

// The files of a directory that can hold lines of [from, to): a name's time
// is its dump's end, so a file is needed from the first that ends at or
// after from up to and including the first that ends at or after to.
void window_files(std::vector<NamedFile>* files, const Options& o) {
  std::vector<NamedFile> keep;
  bool past_end = false;
  for (NamedFile& f : *files) {
    if (o.have_from && f.time < o.from) continue;
    if (past_end) break;
    if (o.have_to && f.time >= o.to) past_end = true;
    keep.push_back(std::move(f));
  }
  *files = std::move(keep);
}

// The report's window: as asked, else as found in the files.
std::string window_text(const Options& o, const std::vector<query::IntervalPoint>& pts, bool utc) {
  auto text = [utc](uint32_t t) {
    time_t tt = t;
    struct tm tm;
    if (utc) gmtime_r(&tt, &tm);
    else localtime_r(&tt, &tm);
    char b[40];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M", &tm);
    return std::string(b);
  };
  uint32_t a = o.have_from ? o.from : pts.empty() ? 0 : pts.front().time;
  uint32_t b = o.have_to ? o.to : pts.empty() ? 0 : std::max(pts.back().time, pts.back().end);
  if (!o.have_from && !o.have_to && pts.empty()) return "no intervals";
  return text(a) + " to " + text(b) + (utc ? " UTC" : " (local time)");
}

int usage_error(const std::string& msg) {
  fprintf(stderr, "qx_dump: %s\n%s", msg.c_str(), kUsage);
  return 2;
}

// Writes a picture whole, or reports why not.
int write_picture(const char* path, const std::string& svg) {
  FILE* fp = fopen(path, "wb");
  if (fp == nullptr) {
    fprintf(stderr, "qx_dump: %s: %s\n", path, strerror(errno));
    return 1;
  }
  bool ok = fwrite(svg.data(), 1, svg.size(), fp) == svg.size();
  int saved = errno;
  if (fclose(fp) != 0 && ok) ok = false, saved = errno;
  if (!ok) {
    fprintf(stderr, "qx_dump: %s: %s\n", path, strerror(saved));
    return 1;
  }
  return 0;
}

// A baseline data file and, when given, the configuration whose folds give
// the alert band; false after a message when either cannot be read.
bool load_baseline(const char* data, const char* conf, query::BaselineWeek* week, query::BaselineFolds* folds) {
  if (!query::read_baseline_week(data, week)) {
    fprintf(stderr, "qx_dump: %s: %s\n", data, strerror(errno));
    return false;
  }
  if (conf != nullptr && !query::read_baseline_folds(conf, folds)) {
    fprintf(stderr, "qx_dump: %s: %s\n", conf, strerror(errno));
    return false;
  }
  if (week->skipped_lines > 0)
    fprintf(stderr, "qx_dump: %s: %d line(s) that are not baseline data ignored\n", data, week->skipped_lines);
  if (week->hours_named < 168)
    fprintf(stderr, "qx_dump: %s: data for %d of the 168 hours of the week; the others are drawn without a baseline\n",
            data, week->hours_named);
  return true;
}

// --plot baseline: one baseline data file, optionally the configuration whose
// folds give the alert band.
int plot_baseline(const char* data, const char* conf, const char* out) {
  query::BaselineWeek week;
  query::BaselineFolds folds;
  if (!load_baseline(data, conf, &week, &folds)) return 1;
  std::string title = std::string("quorix baseline: ") + data;
  return write_picture(out, query::baseline_svg(week, conf != nullptr ? &folds : nullptr, title));
}

// Prints each final log published in dir from now on, or its --top table,
// as soon as it is there; runs until interrupted.
int follow(const char* dir, Options& opts, const std::string& by_name) {
  for (int c = 0; c < kNumColumns; ++c)
    if (column_types(c) & opts.types) opts.columns.push_back(c);
  static char outbuf[1 << 16];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  query::DirFollower follower;
  std::string error;
  if (!follower.start(dir, &error)) {
    fprintf(stderr, "qx_dump: %s\n", error.c_str());
    return 1;
  }
  if (opts.format == Format::csv && !opts.summary && !opts.by_exporter) {
    std::string head;
    for (int c : opts.columns) head += std::string(head.empty() ? "" : ",") + kColumns[c];
    head += '\n';
    fwrite(head.data(), 1, head.size(), stdout);
    fflush(stdout);
  }
  // Said once the watch is set: every file published from here on is shown.
  fprintf(stderr, "qx_dump: following %s\n", dir);
  // The rescan behind inotify, for names it did not report.
  constexpr int kRescanMs = 5000;
  for (;;) {
    std::vector<std::string> files;
    if (!follower.next(kRescanMs, &files, &error)) {
      fprintf(stderr, "qx_dump: %s\n", error.c_str());
      return 1;
    }
    for (const std::string& f : files) {
      uint32_t t = 0;
      if ((opts.have_from || opts.have_to) && dump_final_log_name(f, &t)) {
        std::vector<NamedFile> one{{t, f}};
        window_files(&one, opts);
        if (one.empty()) continue;
      }
      std::vector<std::string> one{f};
      std::unique_ptr<query::Summary> summary;
      if (opts.summary) summary = std::make_unique<query::Summary>(opts.fields, opts.either_side);
      Runner runner(one, opts, 1);
      query::ExporterTally exporters;
      runner.run(summary.get(), opts.by_exporter ? &exporters : nullptr);
      // which file a table is of, as tail -f names its files
      if ((summary || opts.by_exporter) && opts.format == Format::text)
        printf("==> %s <==\n", f.c_str());
      if (summary) print_summary(*summary, opts, by_name);
      if (opts.by_exporter) print_exporters(exporters, opts);
      if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("qx_dump: standard output");
        return 1;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  enum {
    o_client = 1000, o_format, o_type, o_filter, o_from, o_to, o_utc, o_signed, o_top, o_by,
    o_order, o_aggregate, o_threads, o_version, o_plot, o_conf, o_strict, o_follow, o_baseline,
    o_split, o_report, o_v6
  };
  static const struct option kOptions[] = {{"client-id", required_argument, nullptr, o_client},
                                           {"format", required_argument, nullptr, o_format},
                                           {"type", required_argument, nullptr, o_type},
                                           {"filter", required_argument, nullptr, o_filter},
                                           {"from", required_argument, nullptr, o_from},
                                           {"to", required_argument, nullptr, o_to},
                                           {"utc", no_argument, nullptr, o_utc},
                                           {"signed-ports", no_argument, nullptr, o_signed},
                                           {"top", required_argument, nullptr, o_top},
                                           {"by", required_argument, nullptr, o_by},
                                           {"order", required_argument, nullptr, o_order},
                                           {"aggregate", required_argument, nullptr, o_aggregate},
                                           {"threads", required_argument, nullptr, o_threads},
                                           {"version", no_argument, nullptr, o_version},
                                           {"plot", required_argument, nullptr, o_plot},
                                           {"conf", required_argument, nullptr, o_conf},
                                           {"strict", no_argument, nullptr, o_strict},
                                           {"follow", required_argument, nullptr, o_follow},
                                           {"baseline", required_argument, nullptr, o_baseline},
                                           {"split", required_argument, nullptr, o_split},
                                           {"report", no_argument, nullptr, o_report},
                                           {"v6", no_argument, nullptr, o_v6},
                                           {"output", required_argument, nullptr, 'o'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
  const char* client_text = nullptr;
  const char* from_text = nullptr;
  const char* to_text = nullptr;
  std::string filter_text, by_name, aggregate_text;
  bool utc = false, have_filter = false, have_top = false, have_order = false;
  bool ipv6_files = false;  // --v6: DIR and -R DIR pick the .v6 files
  long threads = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::string> dirs;
  const char* plot_out = nullptr;
  const char* plot_conf = nullptr;
  const char* follow_dir = nullptr;
  const char* baseline_data = nullptr;
  bool split_proto = false, report = false;
  bool plot = false, plot_baseline_week = false, query_option = false;
  Options opts;
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "hR:o:", kOptions, nullptr)) != -1) {
    // Options that read dump files; a baseline picture takes none of them.
    if (opt != 'o' && opt != o_plot && opt != o_conf) query_option = true;
    switch (opt) {
      case o_client: client_text = optarg; break;
      case o_format:
        if (strcmp(optarg, "text") == 0) opts.format = Format::text;
        else if (strcmp(optarg, "raw") == 0) opts.format = Format::raw;
        else if (strcmp(optarg, "csv") == 0) opts.format = Format::csv;
        else if (strcmp(optarg, "json") == 0) opts.format = Format::json;
        else return usage_error("--format takes text, raw, csv or json");
        break;
      case o_type: {
        opts.types = 0;
        std::string v = optarg;
        for (size_t b = 0; b <= v.size();) {
          size_t e = v.find(',', b);
          if (e == std::string::npos) e = v.size();
          std::string t = v.substr(b, e - b);
          if (t == "header") opts.types |= t_header;
          else if (t == "exporter") opts.types |= t_exporter;
          else if (t == "transaction") opts.types |= t_transaction;
          else return usage_error("--type takes header, exporter or transaction, not \"" + t + "\"");
          b = e + 1;
        }
        break;
      }
      case o_filter: filter_text = optarg; have_filter = true; break;
      case o_from: from_text = optarg; break;
      case o_to: to_text = optarg; break;
      case o_utc: utc = true; break;
      case o_signed: opts.signed_ports = true; break;
      case o_strict: opts.damage = DumpDamage::stop; break;
      case o_v6: ipv6_files = true; break;
      case o_top: {
        char* end;
        errno = 0;
        long n = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || errno != 0 || n < 1 || n > 100000000)
          return usage_error("--top takes a positive number");
        opts.top = static_cast<size_t>(n);
        have_top = true;
        break;
      }
      case o_by: by_name = optarg; break;
      case o_order:
        have_order = true;
        if (strcmp(optarg, "bytes") == 0) opts.order = query::Order::bytes;
        else if (strcmp(optarg, "packets") == 0) opts.order = query::Order::packets;
        else if (strcmp(optarg, "flows") == 0) opts.order = query::Order::flows;
        else if (strcmp(optarg, "transactions") == 0) opts.order = query::Order::transactions;
        else return usage_error("--order takes bytes, packets, flows or transactions");
        break;
      case o_aggregate: aggregate_text = optarg; break;
      case o_threads: {
        char* end;
        threads = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || threads < 1 || threads > 1024)
          return usage_error("--threads takes a number from 1 to 1024");
        break;
      }
      case 'R': dirs.push_back(optarg); break;
      case 'o': plot_out = optarg; break;
      case o_plot:
        if (strcmp(optarg, "traffic") == 0) plot = true;
        else if (strcmp(optarg, "baseline") == 0) plot_baseline_week = true;
        else return usage_error("--plot takes traffic or baseline");
        break;
      case o_conf: plot_conf = optarg; break;
      case o_follow: follow_dir = optarg; break;
      case o_baseline: baseline_data = optarg; break;
      case o_report: report = true; break;
      case o_split:
        if (strcmp(optarg, "proto") != 0) return usage_error("--split takes proto");
        split_proto = true;
        break;
      case o_version:
        printf("qx_dump %s (%s)\n", QX_DUMP_VERSION, QX_VERSION_DATE);
        return 0;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      default: {
        std::string msg = optopt != 0 ? std::string("option needs a value: ") + argv[optind - 1]
                                      : std::string("unknown option: ") + argv[optind - 1];
        return usage_error(msg);
      }
    }
  }
  if (plot_baseline_week) {
    if (plot || query_option || !dirs.empty() || have_filter || have_top || !by_name.empty() ||
        !aggregate_text.empty() || from_text != nullptr || to_text != nullptr)
      return usage_error("--plot baseline takes one baseline data file, --conf and -o, nothing else");
    if (optind + 1 != argc) return usage_error("--plot baseline needs one baseline data file");
    if (plot_out == nullptr) return usage_error("--plot baseline needs -o FILE");
    return plot_baseline(argv[optind], plot_conf, plot_out);
  }
  if (plot_conf != nullptr && baseline_data == nullptr)
    return usage_error("--conf goes with --plot baseline or --baseline");
  if (report && (plot || split_proto || opts.summary || plot_out == nullptr))
    return usage_error("--report needs -o FILE and no --plot, --split, --by or --aggregate");
  if (baseline_data != nullptr && !plot && !report)
    return usage_error("--baseline goes with --plot traffic or --report");
  if (split_proto && !plot) return usage_error("--split goes with --plot traffic");
  if (follow_dir != nullptr) {
    if (optind < argc || !dirs.empty() || plot || report)
      return usage_error("--follow takes one directory and no other input, --plot or --report");
  } else if (optind >= argc && dirs.empty()) {
    return usage_error("no dump file given");
  }
  // The baseline band behind the traffic picture.
  query::BaselineWeek week;
  query::BaselineFolds folds;
  if (baseline_data != nullptr && !load_baseline(baseline_data, plot_conf, &week, &folds)) return 1;

  if (from_text != nullptr && !parse_time(from_text, utc, &opts.from))
    return usage_error(std::string("--from: not a time: ") + from_text);
  if (to_text != nullptr && !parse_time(to_text, utc, &opts.to))
    return usage_error(std::string("--to: not a time: ") + to_text);
  opts.utc = utc;
  opts.have_from = from_text != nullptr;
  opts.have_to = to_text != nullptr;
  if (have_filter) {
    std::string error;
    if (!opts.filter.parse(filter_text, &error)) {
      fprintf(stderr, "qx_dump: --filter: %s\n", error.c_str());
      return 2;
    }
  }
  if (!by_name.empty() && !aggregate_text.empty())
    return usage_error("--by and --aggregate do not go together");
  if (have_top && by_name.empty() && aggregate_text.empty())
    return usage_error("--top needs --by or --aggregate");
  if (by_name == "exporter") {
    // Transactions name no exporter: only the exporter lines can answer.
    if (have_filter || have_order)
      return usage_error(std::string("--by exporter: ") + kNoExporterPerTransaction +
                         (have_filter ? "; --filter selects transactions" : "; --order does not apply"));
    opts.by_exporter = true;
    if (!have_top) opts.top = 10;
  } else if (!by_name.empty()) {
    if (!query::by_from_name(by_name, &opts.fields))
      return usage_error("--by: unknown field \"" + by_name + "\"");
    opts.either_side = opts.fields.size() == 2;
    opts.summary = true;
    if (!have_top) opts.top = 10;
  }
  if (!aggregate_text.empty()) {
    for (size_t b = 0; b <= aggregate_text.size();) {
      size_t e = aggregate_text.find(',', b);
      if (e == std::string::npos) e = aggregate_text.size();
      query::Field f;
      std::string name = aggregate_text.substr(b, e - b);
      if (name == "exporter") return usage_error(std::string("--aggregate exporter: ") + kNoExporterPerTransaction);
      if (!query::field_from_name(name, &f)) return usage_error("--aggregate: unknown field \"" + name + "\"");
      // A group key holds each field once (more fields than the key's words
      // would run past it).
      if (std::find(opts.fields.begin(), opts.fields.end(), f) != opts.fields.end())
        return usage_error("--aggregate: field \"" + name + "\" given twice");
      opts.fields.push_back(f);
      b = e + 1;
    }
    opts.summary = true;
  }

  if (plot && (opts.summary || opts.by_exporter || plot_out == nullptr))
    return usage_error("--plot traffic needs -o FILE and no --by or --aggregate");
  if (!plot && !report && plot_out != nullptr) return usage_error("-o goes with --plot or --report");

  uint32_t client[4];
  if (client_text != nullptr) {
    if (!scramline_parse_client_id_words(client_text, client)) {
      fprintf(stderr, "qx_dump: --client-id: %s\n", scramline_client_id_error());
      return 2;
    }
  } else {
    if (!scramline_client_id_from_env()) {
      fprintf(stderr, "qx_dump: %s\n", scramline_client_id_error());
      return 2;
    }
    client[0] = client_ID_00;
    client[1] = client_ID_16;
    client[2] = client_ID_32;
    client[3] = client_ID_48;
  }
  opts.client = client;

  if (follow_dir != nullptr) return follow(follow_dir, opts, by_name);

  // Inputs in order: named files as given; directories as their final logs
  // in time order. Files with a time in their name outside the window are
  // left out.
  int status = 0;
  std::vector<std::string> files;
  auto add_dir = [&](const std::string& d) {
    std::vector<NamedFile> found;
    std::string error;
    if (!collect_dir(d, &found, &error, ipv6_files)) {
      fprintf(stderr, "qx_dump: %s\n", error.c_str());
      status = 1;
      return;
    }
    window_files(&found, opts);
    for (NamedFile& f : found) files.push_back(std::move(f.path));
  };
  for (int i = optind; i < argc; ++i) {
    struct stat sb;
    std::string a = argv[i];
    if (a != "-" && stat(a.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
      add_dir(a);
      continue;
    }
    uint32_t t;
    if (a != "-" && (opts.have_from || opts.have_to) &&
        (dump_final_log_name(a, &t) || dump_final_log6_name(a, &t))) {
      std::vector<NamedFile> one{{t, a}};
      window_files(&one, opts);
      if (one.empty()) continue;
    }
    files.push_back(a);
  }
  for (const std::string& d : dirs) add_dir(d);

  for (int c = 0; c < kNumColumns; ++c)
    if (column_types(c) & opts.types) opts.columns.push_back(c);

  static char outbuf[1 << 16];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  std::vector<std::vector<query::IntervalPoint>> points(files.size());
  if (plot || report) opts.plot = &points;
  query::ReportData report_data;
  if (report) opts.report = &report_data;
  if (opts.format == Format::csv && !opts.summary && !opts.by_exporter && !plot) {
    std::string head;
    for (int c : opts.columns) head += std::string(head.empty() ? "" : ",") + kColumns[c];
    head += '\n';
    fwrite(head.data(), 1, head.size(), stdout);
  }
  opts.heading = opts.format == Format::text && !opts.summary && !opts.by_exporter && !plot &&
                 (opts.types & t_transaction) != 0;
  std::unique_ptr<query::Summary> summary;
  if (opts.summary) summary = std::make_unique<query::Summary>(opts.fields, opts.either_side);
  // Standard input is read by the calling thread only, like any other file.
  Runner runner(files, opts, static_cast<unsigned>(threads));
  query::ExporterTally exporters;
  if (runner.run(summary.get(), opts.by_exporter ? &exporters : nullptr) != 0) status = 1;
  if (summary) print_summary(*summary, opts, by_name);
  if (opts.by_exporter && print_exporters(exporters, opts) != 0) status = 2;
  if (plot || report) {
    std::vector<query::IntervalPoint> all;
    for (auto& v : points) all.insert(all.end(), v.begin(), v.end());
    std::stable_sort(all.begin(), all.end(), [](const query::IntervalPoint& a, const query::IntervalPoint& b) {
      return a.time < b.time;
    });
    query::TrafficOptions to;
    to.baseline = baseline_data != nullptr ? &week : nullptr;
    to.folds = plot_conf != nullptr ? &folds : nullptr;
    to.split_proto = split_proto;
    to.utc = utc;
    if (report) {
      query::ReportPage page;
      page.title = "quorix traffic report";
      page.window = window_text(opts, all, utc);
      page.files = files.size();
      to.standalone = false;
      to.title = "rates over the window";
      page.traffic_svg = query::traffic_svg(all, to);
      to.split_proto = true;
      to.title = "rates by protocol";
      page.split_svg = query::traffic_svg(all, to);
      if (baseline_data != nullptr) {
        std::string svg = query::baseline_svg(week, plot_conf != nullptr ? &folds : nullptr,
                                              std::string("weekly baseline: ") + baseline_data);
        page.baseline_svg = svg.substr(svg.find("<svg"));
      }
      if (write_picture(plot_out, query::report_html(report_data, page)) != 0) return 1;
    } else if (write_picture(plot_out, query::traffic_svg(all, to)) != 0) {
      return 1;
    }
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("qx_dump: standard output");
    return 1;
  }
  return status;
}
