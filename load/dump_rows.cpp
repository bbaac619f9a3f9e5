#include "load/dump_rows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <cmath>
#include <string_view>

#include "load/row_binary.h"
#include "format/dump_reader.h"
#include "format/dump_records.h"
#include "format/interleaved_reader.h"

namespace load {

const char* const kTransactionColumns =
    "instance, file, line, interval_start, time, exporter, src, dst, sport, dport, proto, nexthop, "
    "in_if, out_if, tos, src_as, dst_as, duration, bytes, packets, flows";
const char* const kTransaction6Columns =
    "instance, file, line, interval_start, time, exporter, src, dst, sport, dport, proto, nexthop, "
    "in_if, out_if, tos, src_as, dst_as, duration, bytes, packets, flows";
const char* const kIntervalColumns =
    "instance, file, run, line, time, file_time, id, exporter, export_packets, export_lost, "
    "entry_alert, entry_count, entry_mean, entry_deviation, entry_fold, traffic_alert, "
    "traffic_bytes, traffic_mean, traffic_deviation, traffic_fold, rule_from, rule_to, "
    "transactions, bytes, packets, flows";
const char* const kExporterColumns =
    "instance, file, run, line, interval_start, source_id, version, received, lost_before, "
    "lost_within, out_of_order, stale, first_seq, end_seq, first_interval, record_count";

const char* table_name(Table t) {
  switch (t) {
    case Table::transactions: return "transactions";
    case Table::exporter_stats: return "exporter_stats";
    case Table::intervals: return "intervals";
    case Table::transactions6: return "transactions6";
  }
  return "";
}

const char* table_columns(Table t) {
  switch (t) {
    case Table::transactions: return kTransactionColumns;
    case Table::exporter_stats: return kExporterColumns;
    case Table::intervals: return kIntervalColumns;
    case Table::transactions6: return kTransaction6Columns;
  }
  return "";
}

namespace {

// Counters are "%.0f" of a double: whole numbers, exact in a UInt64 up to
// 2^64 and clamped beyond.
uint64_t counter(double d) {
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

// The header's alert and rule fields, filled while the run's rows are built
// and written when the run ends (the run's totals go on the same row).
struct Interval {
  uint32_t line = 0, time = 0;
  std::string id;
  uint32_t exporter = 0;
  int64_t export_packets = 0, export_lost = 0;
  int8_t alert[2] = {0, 0};  // entry, traffic: 0 none, 1 high, 2 low
  double vals[2][3] = {{0, 0, 0}, {0, 0, 0}};
  int32_t fold[2] = {0, 0};
  uint16_t rule_from = 0, rule_to = 0;
  uint64_t transactions = 0, bytes = 0, packets = 0, flows = 0;
};

class Encoder {
 public:
  Encoder(const std::string& file_name, uint32_t file_time, bool v6, const EncodeOptions& o, FileRows* out)
      : name_(file_name), file_time_(file_time), v6_(v6), opts_(o), out_(out) {}

  // The first line of the other address family, which a file of this name
  // never holds; empty when none.
  const std::string& misplaced() const { return misplaced_; }

  void line(std::string_view text, int run) {
    ++line_no_;
    // The reader hands over only lines that passed the grammar.
    if (!parse_dump_record(text, &rec_)) return;
    if (run != run_) {
      end_run();
      run_ = run;
    }
    switch (rec_.kind) {
      case DumpRecordKind::header: header(rec_.header); break;
      case DumpRecordKind::exporter: exporter(rec_.exporter); break;
      case DumpRecordKind::transaction:
        if (rec_.transaction.v6 != v6_) {
          if (misplaced_.empty())
            misplaced_ = std::string(v6_ ? "an IPv4" : "an IPv6") + " transaction at line " +
                         std::to_string(line_no_) + " of " + (v6_ ? "an IPv6" : "an IPv4") + " file";
          return;
        }
        transaction(rec_.transaction);
        break;
    }
  }

  void finish() {
    end_run();
    flush_slice();
    if (exporters_rows_ > 0)
      push(Table::exporter_stats, exporters_, exporters_rows_, exp_first_, exp_last_, exp_min_, exp_max_);
    // A .v6 file's headers repeat those of the IPv4 file of its interval.
    if (intervals_rows_ > 0 && !v6_)
      push(Table::intervals, intervals_, intervals_rows_, int_first_, int_last_, int_min_, int_max_);
    out_->lines = line_no_;
    out_->runs = static_cast<uint64_t>(run_);
  }

 private:
  void header(const HeaderRecord& h) {
    have_header_ = true;
    iv_ = Interval{};
    iv_.line = line_no_;
    iv_.time = file_time_;
    iv_.id = h.id;
    uint32_t t;
    if (header_time(h.id, true, file_time_, &t)) iv_.time = t;
    iv_.exporter = h.exporter;
    iv_.export_packets = h.export_packets;
    iv_.export_lost = h.export_lost;
    const DumpAlert* alerts[2] = {&h.entry, &h.traffic};
    for (int k = 0; k < 2; ++k) {
      const DumpAlert& a = *alerts[k];
      if (a.side == DumpAlert::none) continue;
      iv_.alert[k] = a.side == DumpAlert::high ? 1 : 2;
      iv_.vals[k][0] = a.value;
      iv_.vals[k][1] = a.mean;
      iv_.vals[k][2] = a.deviation;
      iv_.fold[k] = a.fold;
    }
    if (h.rules.changed) {
      iv_.rule_from = static_cast<uint16_t>(h.rules.from);
      iv_.rule_to = static_cast<uint16_t>(h.rules.to);
    }
  }

  void exporter(const ExporterRecord& e) {
    RowBinary& r = exporters_;
    r.str(opts_.instance);
    r.str(name_);
    r.u16(static_cast<uint16_t>(run_));
    r.u32(line_no_);
    r.u32(iv_.time);
    r.u32(e.source_id);
    r.u8(static_cast<uint8_t>(e.version));
    r.u32(e.received);
    r.i32(e.lost_before);
    r.i32(e.lost_within);
    for (uint32_t v : {e.out_of_order, e.stale, e.first_seq, e.end_seq}) r.u32(v);
    r.u8(static_cast<uint8_t>(e.first_interval));
    r.u32(e.record_count);
    span(&exp_first_, &exp_last_, &exp_min_, &exp_max_, exporters_rows_, line_no_, iv_.time);
    ++exporters_rows_;
    ++out_->exporter_lines;
  }

  void transaction(const TransactionRecord& f) {
    RowBinary& r = slice_;
    r.str(opts_.instance);
    r.str(name_);
    r.u32(line_no_);
    r.u32(iv_.time);
    r.u32(f.time);
    // The interval's NL: the exporter heard last (the lines name no sender).
    r.u32(iv_.exporter);
    if (v6_) {
      r.raw(f.src6.b, 16);
      r.raw(f.dst6.b, 16);
    } else {
      r.u32(f.src);
      r.u32(f.dst);
    }
    // Negated ports print as e.g. FFFFFFB0: signed columns keep them apart.
    r.i32(static_cast<int32_t>(f.sport));
    r.i32(static_cast<int32_t>(f.dport));
    r.u16(static_cast<uint16_t>(f.proto));
    if (v6_) r.raw(f.nexthop6.b, 16);
    else r.u32(f.nexthop);
    r.u32(f.in_if);
    r.u32(f.out_if);
    r.u16(static_cast<uint16_t>(f.tos));
    r.u32(f.src_as);
    r.u32(f.dst_as);
    r.u32(f.duration);
    uint64_t by = counter(f.bytes), pk = counter(f.packets), fl = counter(f.flows);
    r.u64(by);
    r.u64(pk);
    r.u64(fl);
    ++iv_.transactions;
    iv_.bytes += by;
    iv_.packets += pk;
    iv_.flows += fl;
    span(&sl_first_, &sl_last_, &sl_min_, &sl_max_, slice_rows_, line_no_, f.time);
    ++out_->transactions;
    if (++slice_rows_ == opts_.slice_rows) flush_slice();
  }

  void end_run() {
    if (!have_header_) return;
    have_header_ = false;
    RowBinary& r = intervals_;
    r.str(opts_.instance);
    r.str(name_);
    r.u16(static_cast<uint16_t>(run_));
    r.u32(iv_.line);
    r.u32(iv_.time);
    r.u32(file_time_);
    r.str(iv_.id);
    r.u32(iv_.exporter);
    r.i64(iv_.export_packets);
    r.i64(iv_.export_lost);
    for (int k = 0; k < 2; ++k) {
      r.i8(iv_.alert[k]);
      for (double d : iv_.vals[k]) r.f64(d);
      r.i32(iv_.fold[k]);
    }
    r.u16(iv_.rule_from);
    r.u16(iv_.rule_to);
    r.u64(iv_.transactions);
    r.u64(iv_.bytes);
    r.u64(iv_.packets);
    r.u64(iv_.flows);
    span(&int_first_, &int_last_, &int_min_, &int_max_, intervals_rows_, iv_.line, iv_.time);
    ++intervals_rows_;
  }

  // Widens an insert's line and time range by one row.
  void span(uint32_t* first, uint32_t* last, uint32_t* lo, uint32_t* hi, uint64_t rows, uint32_t line, uint32_t t) {
    if (rows == 0) {
      *first = line;
      *lo = *hi = t;
    }
    *last = line;
    if (t < *lo) *lo = t;
    if (t > *hi) *hi = t;
  }

  void flush_slice() {
    if (slice_rows_ == 0) return;
    push(v6_ ? Table::transactions6 : Table::transactions, slice_, slice_rows_, sl_first_, sl_last_, sl_min_, sl_max_);
    slice_rows_ = 0;
  }

  void push(Table t, RowBinary& rb, uint64_t rows, uint32_t first, uint32_t last, uint32_t lo, uint32_t hi) {
    Insert in;
    in.table = t;
    in.body = rb.take();
    rb.clear();
    in.rows = rows;
    in.first_line = first;
    in.last_line = last;
    in.min_time = lo;
    in.max_time = hi;
    out_->inserts.push_back(std::move(in));
  }

  const std::string& name_;
  uint32_t file_time_;
  bool v6_;
  std::string misplaced_;
  const EncodeOptions& opts_;
  FileRows* out_;
  uint32_t line_no_ = 0;
  int run_ = 0;
  bool have_header_ = false;
  Interval iv_;
  DumpRecord rec_;
  RowBinary slice_, exporters_, intervals_;
  uint64_t slice_rows_ = 0, exporters_rows_ = 0, intervals_rows_ = 0;
  uint32_t sl_first_ = 0, sl_last_ = 0, sl_min_ = 0, sl_max_ = 0;
  uint32_t exp_first_ = 0, exp_last_ = 0, exp_min_ = 0, exp_max_ = 0;
  uint32_t int_first_ = 0, int_last_ = 0, int_min_ = 0, int_max_ = 0;
};

}  // namespace

namespace {

// A dump file opened without following a link, known to be a regular file,
// and the name through which a reader opens that same file again.
class OpenedFile {
 public:
  OpenedFile() = default;
  ~OpenedFile() {
    if (fd_ >= 0) close(fd_);
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  bool open(const std::string& path, std::string* error) {
    path_ = path;
    // O_NONBLOCK: a FIFO in its place must not hang the loader.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      *error = path + (errno == ELOOP ? ": a symbolic link, not read" : ": " + std::string(strerror(errno)));
      return false;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = path + ": not a regular file, not read";
      return false;
    }
    // As the reader judges a final log by its name (which the descriptor's
    // name is not): every dump starts with a header line.
    if (st.st_size == 0) {
      *error = path + ": damaged at byte offset 0: the final log is empty (every dump has a header line)";
      return false;
    }
    name_ = "/proc/self/fd/" + std::to_string(fd_);
    return true;
  }
  const std::string& name() const { return name_; }
  // A reader's message with the descriptor's name put back to the path.
  std::string shown(std::string text) const {
    for (size_t p; !name_.empty() && (p = text.find(name_)) != std::string::npos;) text.replace(p, name_.size(), path_);
    return text;
  }

 private:
  int fd_ = -1;
  std::string path_, name_;
};

uint32_t name_time(const std::string& path, bool* v6) {
  uint32_t t = 0;
  *v6 = dump_final_log6_name(path, &t);
  if (!*v6) dump_final_log_name(path, &t);
  return t;
}

}  // namespace

void encode_dump_files(const std::vector<std::string>& paths, const EncodeOptions& opts,
                       std::vector<FileRows>* out, std::vector<std::string>* errors, std::vector<bool>* ok) {
  out->assign(paths.size(), FileRows{});
  errors->assign(paths.size(), std::string());
  ok->assign(paths.size(), false);
  std::vector<std::unique_ptr<Encoder>> enc;
  // Each file is opened here without following a link and checked to be a
  // regular file; the reader then reads that very file through its
  // descriptor's name, so a link put in its place after the scan is never
  // read.
  std::vector<OpenedFile> files(paths.size());
  std::vector<std::string> read_paths, read_index;
  std::vector<size_t> index;
  for (size_t i = 0; i < paths.size(); ++i) {
    bool v6 = false;
    uint32_t t = name_time(paths[i], &v6);
    enc.push_back(std::make_unique<Encoder>(paths[i], t, v6, opts, &(*out)[i]));
    if (!files[i].open(paths[i], &(*errors)[i])) continue;
    index.push_back(i);
    read_paths.push_back(files[i].name());
  }
  std::vector<DumpReadResult> got = read_dump_files_interleaved(
      read_paths, opts.client,
      [&enc, &index](size_t f, std::string_view line, int run, uint64_t) { enc[index[f]]->line(line, run); });
  std::vector<DumpReadResult> r(paths.size());
  for (size_t k = 0; k < index.size(); ++k) {
    r[index[k]] = std::move(got[k]);
    r[index[k]].error = files[index[k]].shown(r[index[k]].error);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!(*errors)[i].empty()) {
      (*out)[i] = FileRows{};
    } else if (!r[i].ok) {
      (*errors)[i] = r[i].error;
    } else if (!enc[i]->misplaced().empty()) {
      (*errors)[i] = paths[i] + ": " + enc[i]->misplaced();
    } else {
      enc[i]->finish();
      (*ok)[i] = true;
      continue;
    }
    (*out)[i] = FileRows{};
  }
}

bool encode_dump_lines(const std::vector<DecodedLine>& lines, const std::string& file_name,
                       const EncodeOptions& opts, FileRows* out, std::string* error) {
  *out = FileRows{};
  bool v6 = false;
  uint32_t file_time = name_time(file_name, &v6);
  Encoder enc(file_name, file_time, v6, opts, out);
  for (const DecodedLine& l : lines) enc.line(l.text, l.run);
  if (!enc.misplaced().empty()) {
    *error = file_name + ": " + enc.misplaced();
    *out = FileRows{};
    return false;
  }
  enc.finish();
  return true;
}

}  // namespace load
