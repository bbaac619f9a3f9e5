#include "query/dump_lines.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/addr6.h"
#include "format/dump_reader.h"
#include "format/dump_records.h"
#include "query/table_text.h"

namespace query {

namespace {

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
  // "%.0f" and "%4.2f" numbers as the line gives them (blanks trimmed); inf
  // and nan are kept as text in CSV and become null in JSON.
  void f0(Col c, double v) {
    char b[400];
    const double a = std::fabs(v);
    if (a < 18446744073709551616.0 && a == std::trunc(a) && !std::signbit(v)) {
      auto res = std::to_chars(b, b + sizeof b, static_cast<uint64_t>(a));
      put(c, std::string_view(b, static_cast<size_t>(res.ptr - b)), k_num);
      return;
    }
    int n = snprintf(b, sizeof b, "%.0f", v);
    put(c, std::string_view(b, static_cast<size_t>(n)), std::isfinite(v) ? k_num : k_null);
  }
  void fixed2(Col c, double v) { put(c, alert_value_text(v), std::isfinite(v) ? k_num : k_null); }
  void str6(Col c, const qx::Addr6& a) { put(c, a.str(), k_str); }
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

void alert_fields(const DumpAlert& a, Col side, Col first, Row* row) {
  if (a.side == DumpAlert::none) return;
  row->str(side, a.side == DumpAlert::high ? "high" : "low");
  row->fixed2(first, a.value);
  row->fixed2(static_cast<Col>(first + 1), a.mean);
  row->fixed2(static_cast<Col>(first + 2), a.deviation);
  row->i64(static_cast<Col>(first + 3), a.fold);
}

void header_fields(const HeaderRecord& h, Row* row, IsoTime* iso, bool have_ref, uint32_t ref) {
  row->str(c_type, "header");
  row->str(c_id, h.id);
  uint32_t t;
  if (header_time(h.id, have_ref, ref, &t)) row->str(c_time, iso->format(t));
  if (h.has_exporter) row->addr(c_exporter, h.exporter);
  if (h.has_counts) {
    row->i64(c_export_packets, h.export_packets);
    row->i64(c_export_lost, h.export_lost);
  }
  alert_fields(h.entry, c_entry_alert, c_entry_count, row);
  alert_fields(h.traffic, c_traffic_alert, c_traffic_bytes, row);
  if (h.rules.changed) {
    row->i64(c_rule_from, h.rules.from);
    row->i64(c_rule_to, h.rules.to);
  }
}

void exporter_fields(const ExporterRecord& e, Row* row) {
  row->str(c_type, "exporter");
  row->u32(c_source_id, e.source_id);
  row->u32(c_version, e.version);
  row->u32(c_received, e.received);
  row->i64(c_lost_before, e.lost_before);
  row->i64(c_lost_within, e.lost_within);
  row->u32(c_out_of_order, e.out_of_order);
  row->u32(c_stale, e.stale);
  row->u32(c_first_seq, e.first_seq);
  row->u32(c_end_seq, e.end_seq);
  row->u32(c_first_interval, e.first_interval);
  row->u32(c_record_count, e.record_count);
}

void transaction_fields(const TransactionRecord& f, Row* row, IsoTime* iso, bool signed_ports) {
  row->str(c_type, "transaction");
  row->str(c_time, iso->format(f.time));
  row->f0(c_bytes, f.bytes);
  row->f0(c_packets, f.packets);
  row->f0(c_flows, f.flows);
  if (f.v6) {
    row->str6(c_src, f.src6);
    row->str6(c_dst, f.dst6);
    row->str6(c_nexthop, f.nexthop6);
  } else {
    row->addr(c_src, f.src);
    row->addr(c_dst, f.dst);
    row->addr(c_nexthop, f.nexthop);
  }
  for (auto [c, p] : {std::pair{c_sport, f.sport}, std::pair{c_dport, f.dport}}) {
    if (signed_ports) row->i64(c, static_cast<int32_t>(p));
    else row->u32(c, p);
  }
  row->u32(c_proto, f.proto);
  row->u32(c_in_if, f.in_if);
  row->u32(c_out_if, f.out_if);
  row->u32(c_tos, f.tos);
  row->u32(c_src_as, f.src_as);
  row->u32(c_dst_as, f.dst_as);
  row->u32(c_duration, f.duration);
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

}  // namespace

std::string csv_cell(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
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

std::vector<int> csv_columns(unsigned types) {
  std::vector<int> columns;
  for (int c = 0; c < kNumColumns; ++c)
    if (column_types(c) & types) columns.push_back(c);
  return columns;
}

std::string csv_heading(const std::vector<int>& columns) {
  std::string head;
  for (int c : columns) head += std::string(head.empty() ? "" : ",") + kColumns[c];
  return head + '\n';
}

// Decodes one file and prints its lines, or adds its transactions to a
// summary. Header lines of a file without a time in its name are held back
// until the run's first transaction gives a reference time (or the run ends).
class FileJob::Impl {
 public:
  Impl(const std::string& path, const QueryOptions& opts, Sink* sink, const LineTargets& targets)
      : path_(path), opts_(opts), sink_(sink), summary_(targets.summary), exporters_(targets.exporters),
        points_(targets.points), report_(targets.report), lines_(opts.utc) {
    have_file_time_ = dump_final_log_name(path, &file_time_) || dump_final_log6_name(path, &file_time_);
    csv_file_ = csv_cell(path);
    json_file_ = json_string(path);
    plain_text_ = opts.format == Format::raw && summary_ == nullptr && exporters_ == nullptr &&
                  points_ == nullptr && opts.types == t_all &&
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
    if (!parse_dump_record(text, &rec_)) return;  // the reader hands out none such
    if (rec_.kind == DumpRecordKind::transaction && !run_ref_) {
      run_ref_ = true;
      ref_ = rec_.transaction.time;
      flush_pending(true, ref_);
    }
    if ((rec_.kind == DumpRecordKind::header && !run_ref_) ||
        (rec_.kind != DumpRecordKind::header && !pending_.empty())) {
      pending_.push_back(Pending{std::string(text), run, line_no_});
      return;
    }
    emit(rec_, text, run, line_no_, run_ref_, ref_);
  }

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
    for (const Pending& p : pending_)
      if (parse_dump_record(p.text, &pending_rec_)) emit(pending_rec_, p.text, p.run, p.line_no, have_ref, ref);
    pending_.clear();
  }

  void print_text(std::string_view l) {
    sink_->buf.append(l);
    if (l.empty() || l.back() != '\n') sink_->buf += '\n';
    sink_->maybe_flush();
  }

  static unsigned type_of(const DumpRecord& r) {
    switch (r.kind) {
      case DumpRecordKind::header: return t_header;
      case DumpRecordKind::exporter: return t_exporter;
      case DumpRecordKind::transaction: break;
    }
    return t_transaction;
  }

  // One line to the tallies and summaries it feeds, and printed when chosen.
  void emit(const DumpRecord& r, std::string_view text, int run, size_t line_no, bool have_ref, uint32_t ref) {
    const unsigned type = type_of(r);
    if (type == t_header) {
      // A run is in the window when its interval starts before its end; the
      // files were already picked by the time in their names.
      uint32_t t;
      run_selected_ = !opts_.have_to || !header_time(r.header.id, have_ref, ref, &t) || t < opts_.to;
    }
    if (exporters_ != nullptr) {
      tally_exporters(r, exporters_);
      return;
    }
    if (report_ != nullptr && type != t_transaction) tally_exporters(r, report_->exporters());
    if (type != t_transaction && !run_selected_) return;
    if (type == t_transaction && !take_transaction(r.transaction)) return;
    if (type == t_header) {
      uint32_t t = 0;
      bool known = header_time(r.header.id, have_ref, ref, &t);
      if (report_ != nullptr) report_->add_header(r.header, known, t);
      if (points_ != nullptr) {
        add_point(r.header, have_ref, ref);
        return;
      }
    }
    if (summary_ != nullptr || points_ != nullptr || (opts_.types & type) == 0) return;
    print(r, text, run, line_no, have_ref, ref);
  }

  // A transaction in the window and through the filter goes to the report,
  // the picture or the summary; true when it is to be printed instead.
  bool take_transaction(const TransactionRecord& f) {
    if (!in_window(f.time) || !opts_.filter.matches(f)) return false;
    if (report_ != nullptr) report_->add_flow(f);
    if (points_ != nullptr) {
      if (!points_->empty()) add_to_point(f, &points_->back());
      return false;
    }
    if (summary_ != nullptr) {
      summary_->add(f);
      return false;
    }
    return true;
  }

  static void add_to_point(const TransactionRecord& f, IntervalPoint* p) {
    p->transactions += 1;
    p->bytes += f.bytes;
    p->packets += f.packets;
    p->flows += f.flows;
    Counters& c = p->by_proto[proto_group(f.proto)];
    c.transactions += 1;
    c.bytes += f.bytes;
    c.packets += f.packets;
    c.flows += f.flows;
  }

  void print(const DumpRecord& r, std::string_view text, int run, size_t line_no, bool have_ref, uint32_t ref) {
    if (opts_.format == Format::raw) {
      print_text(text);
      return;
    }
    if (opts_.format == Format::text) {
      print_readable(r, have_ref, ref);
      return;
    }
    row_.clear();
    row_.num(c_run, std::to_string(run));
    row_.num(c_line, std::to_string(line_no));
    switch (r.kind) {
      case DumpRecordKind::header: header_fields(r.header, &row_, &iso_, have_ref, ref); break;
      case DumpRecordKind::exporter: exporter_fields(r.exporter, &row_); break;
      case DumpRecordKind::transaction: transaction_fields(r.transaction, &row_, &iso_, opts_.signed_ports); break;
    }
    if (opts_.format == Format::csv) print_csv();
    else print_json();
    sink_->buf += '\n';
    sink_->maybe_flush();
  }

  void print_csv() {
    std::string& out = sink_->buf;
    bool first = true;
    for (int c : opts_.columns) {
      if (!first) out += ',';
      first = false;
      if (c == c_file) out += csv_file_;
      else if (row_.cells[c].kind != k_unset) out.append(row_.text(c));
    }
  }

  void print_json() {
    std::string& out = sink_->buf;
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

  void print_readable(const DumpRecord& r, bool have_ref, uint32_t ref) {
    std::string& out = sink_->buf;
    switch (r.kind) {
      case DumpRecordKind::header: {
        uint32_t t = 0;
        bool known = header_time(r.header.id, have_ref, ref, &t);
        lines_.header(r.header, known, t, &out);
        break;
      }
      case DumpRecordKind::exporter: lines_.exporter(r.exporter, &out); break;
      case DumpRecordKind::transaction: lines_.transaction(r.transaction, &out); break;
    }
    sink_->maybe_flush();
  }

  // --by exporter: the header opens an interval, its exporter lines are
  // counted; transactions name no exporter and are passed over.
  void tally_exporters(const DumpRecord& r, ExporterTally* exporters) {
    if (r.kind == DumpRecordKind::header) {
      exporters->end_run();
      if (!run_selected_) return;
      exporters->begin_run(r.header.has_exporter, r.header.exporter, r.header.has_counts);
    } else if (r.kind == DumpRecordKind::exporter && run_selected_) {
      exporters->add_line(r.exporter);
    }
  }

  // A header opens an interval for the picture, with its alerts.
  void add_point(const HeaderRecord& h, bool have_ref, uint32_t ref) {
    IntervalPoint p;
    if (!header_time(h.id, have_ref, ref, &p.time)) {
      if (!have_ref) return;
      p.time = ref;
    }
    auto side = [](const DumpAlert& a) { return a.side == DumpAlert::high ? 'H' : 'L'; };
    if (h.entry.side != DumpAlert::none) p.entry_alert = side(h.entry);
    if (h.traffic.side != DumpAlert::none) p.traffic_alert = side(h.traffic);
    if (h.rules.changed) {
      p.rule_from = h.rules.from;
      p.rule_to = h.rules.to;
    }
    // A run's interval ends where the next run's begins.
    if (!points_->empty() && points_->back().time < p.time) points_->back().end = p.time;
    points_->push_back(p);
  }

  bool in_window(uint32_t t) const {
    return (!opts_.have_from || t >= opts_.from) && (!opts_.have_to || t < opts_.to);
  }

  std::string path_;
  const QueryOptions& opts_;
  Sink* sink_;
  Summary* summary_;
  ExporterTally* exporters_;
  std::vector<IntervalPoint>* points_;
  ReportData* report_;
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
  DumpRecord rec_, pending_rec_;
  Row row_;
  IsoTime iso_;
  TextLines lines_;
};

FileJob::FileJob(const std::string& path, const QueryOptions& opts, Sink* sink, const LineTargets& targets)
    : impl_(std::make_unique<Impl>(path, opts, sink, targets)) {}
FileJob::~FileJob() = default;
void FileJob::line(std::string_view text, int run) { impl_->line(text, run); }
void FileJob::finish_lines() { impl_->finish_lines(); }

}  // namespace query
