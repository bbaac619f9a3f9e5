// qx_dump: prints the lines of dump files (final or working logs) in clear.
//
//   qx_dump [--client-id W0,W1,W2,W3] [--format text|csv|json] FILE...
//
// text (default): every decoded line as it is, followed by a line feed unless
// it already ends in one (the header line does; an RC field inside it carries
// one more). csv: one row per line with a fixed column set, after one row of
// column names. json: one JSON object per line (JSON Lines), present fields
// only. docs/dump-format.md describes the columns.
//
// Exit status: 0 when every file decoded; 1 when a file could not be opened
// or is cut short or damaged (the lines before the fault are still printed,
// the message names the file and the byte offset); 2 for a usage error or a
// malformed client identifier.
#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "output/dump_reader.h"
#include "output/scramline.h"

namespace {

const char kUsage[] =
    "usage: qx_dump [--client-id W0,W1,W2,W3] [--format text|csv|json] FILE...\n"
    "Prints the lines of quorix dump files (final or working logs) in clear.\n"
    "  --client-id W0,W1,W2,W3  client identifier the files were written with: four\n"
    "                           32-bit words, decimal or 0x-hexadecimal (default:\n"
    "                           the QX_CLIENT_ID environment variable, else 0,0,0,0)\n"
    "  --format text            the decoded lines as they are (default)\n"
    "  --format csv             one row per line, fields decoded by tag\n"
    "  --format json            one JSON object per line, fields decoded by tag\n"
    "  -h, --help               this text\n"
    "Exit status: 0 all files read, 1 a file unreadable or damaged, 2 usage error.\n";

enum class Format { text, csv, json };

// ------------------------------------------------------------ field values

struct Value {
  std::string text;
  bool number = false;  // printed bare in JSON
  bool null = false;    // JSON null (a non-finite number)
};

const char* const kColumns[] = {
    "file", "run", "line", "type",
    // header line
    "id", "time", "exporter", "export_packets", "export_lost", "entry_alert", "entry_count",
    "entry_mean", "entry_deviation", "entry_fold", "traffic_alert", "traffic_bytes",
    "traffic_mean", "traffic_deviation", "traffic_fold", "rule_from", "rule_to",
    // exporter statistics line
    "source_id", "version", "received", "lost_before", "lost_within", "out_of_order", "stale",
    "first_seq", "end_seq", "first_interval", "record_count",
    // transaction line ("time" above is its start)
    "bytes", "packets", "flows", "src", "dst", "sport", "dport", "proto", "nexthop", "in_if",
    "out_if", "tos", "src_as", "dst_as", "duration"};
constexpr size_t kNumColumns = sizeof kColumns / sizeof kColumns[0];

size_t column(std::string_view name) {
  for (size_t i = 0; i < kNumColumns; ++i)
    if (name == kColumns[i]) return i;
  fprintf(stderr, "qx_dump: internal error: no column %.*s\n", static_cast<int>(name.size()),
          name.data());
  exit(2);
}

struct Row {
  std::vector<Value> cells = std::vector<Value>(kNumColumns);
  std::vector<bool> set = std::vector<bool>(kNumColumns, false);
  void put(std::string_view col, std::string text, bool number) {
    size_t i = column(col);
    cells[i].text = std::move(text);
    cells[i].number = number;
    cells[i].null = false;
    set[i] = true;
  }
  void str(std::string_view col, std::string text) { put(col, std::move(text), false); }
  void num(std::string_view col, std::string text) { put(col, std::move(text), true); }
  // A printed decimal (from %d, %.0f or %4.2f): blanks trimmed; inf and nan
  // are kept as text in CSV and become null in JSON.
  void decimal(std::string_view col, std::string_view text) {
    while (!text.empty() && text[0] == ' ') text.remove_prefix(1);
    num(col, std::string(text));
    std::string_view t = text;
    if (!t.empty() && t[0] == '-') t.remove_prefix(1);
    if (t == "inf" || t == "nan") cells[column(col)].null = true;
  }
};

uint32_t hex_value(std::string_view v) {
  uint32_t n = 0;
  for (char c : v) {
    if (c == ' ') continue;
    n = n * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return n;
}

std::string dotted(uint32_t a) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

std::string iso_utc(uint32_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The header's CR value is a random number, the interval's start time and a
// second random number, each in hexadecimal without leading zeros and run
// together. The random numbers have 31 bits, so most splits are ruled out;
// when more than one remains, the time nearest the reference (the time in the
// final log's name, else the run's first transaction) is taken. False when the
// time cannot be told.
bool header_time(std::string_view cr, bool have_ref, uint32_t ref, uint32_t* out) {
  auto plain = [](std::string_view v) { return v.size() == 1 || v[0] != '0'; };
  std::vector<uint32_t> times;
  // Real times have 8 digits; shorter ones are considered only when no
  // 8-digit split exists.
  for (size_t want : {size_t{8}, size_t{0}}) {
    for (size_t a = 1; a <= 8; ++a)
      for (size_t b = 1; b <= 8; ++b) {
        if (a + b >= cr.size() || cr.size() - a - b > 8) continue;
        if (want != 0 && b != want) continue;
        std::string_view r2 = cr.substr(0, a), t = cr.substr(a, b), r1 = cr.substr(a + b);
        if (!plain(r2) || !plain(t) || !plain(r1)) continue;
        if (hex_value(r2) > 0x7FFFFFFF || hex_value(r1) > 0x7FFFFFFF) continue;
        uint32_t tv = hex_value(t);
        bool seen = false;
        for (uint32_t x : times) seen = seen || x == tv;
        if (!seen) times.push_back(tv);
      }
    if (!times.empty()) break;
  }
  if (times.empty()) return false;
  if (times.size() == 1) {
    *out = times[0];
    return true;
  }
  if (!have_ref) return false;
  uint32_t best = times[0];
  for (uint32_t t : times) {
    int64_t d = static_cast<int64_t>(t) - ref, bd = static_cast<int64_t>(best) - ref;
    if ((d < 0 ? -d : d) < (bd < 0 ? -bd : bd)) best = t;
  }
  *out = best;
  return true;
}

// "<prefix>_XXXXXXXX": the dump time in a final log's name.
bool name_time(const std::string& path, uint32_t* out) {
  size_t slash = path.rfind('/');
  std::string_view base(path);
  if (slash != std::string::npos) base.remove_prefix(slash + 1);
  size_t us = base.rfind('_');
  if (us == std::string_view::npos || base.size() - us - 1 != 8) return false;
  std::string_view h = base.substr(us + 1);
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  *out = hex_value(h);
  return true;
}

std::string int32_of(std::string_view udec) {
  uint64_t v = strtoull(std::string(udec).c_str(), nullptr, 10);
  return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(v)));
}

void header_fields(const DumpLine& dl, Row* row, bool have_ref, uint32_t ref) {
  row->str("type", "header");
  for (const DumpField& f : dl.fields) {
    std::string_view v = f.value;
    if (f.tag == "CR") {
      row->str("id", std::string(v));
      uint32_t t;
      if (header_time(v, have_ref, ref, &t)) row->str("time", iso_utc(t));
    } else if (f.tag == "NL") {
      row->str("exporter", dotted(hex_value(v)));
    } else if (f.tag == "PR") {
      row->decimal("export_packets", v);
    } else if (f.tag == "PL") {
      row->decimal("export_lost", v);
    } else if (f.tag == "RC") {
      size_t comma = v.find(',');
      row->decimal("rule_from", v.substr(0, comma));
      row->decimal("rule_to", v.substr(comma + 1, v.size() - comma - 2));
    } else {
      // SH, SL (transactions) and BH, BL (bytes): value, mean, deviation, fold.
      bool entry = f.tag[0] == 'S';
      row->str(entry ? "entry_alert" : "traffic_alert", f.tag[1] == 'H' ? "high" : "low");
      static const char* const kEntry[] = {"entry_count", "entry_mean", "entry_deviation",
                                           "entry_fold"};
      static const char* const kTraffic[] = {"traffic_bytes", "traffic_mean",
                                             "traffic_deviation", "traffic_fold"};
      for (int i = 0; i < 4; ++i) {
        size_t comma = v.find(',');
        row->decimal(entry ? kEntry[i] : kTraffic[i], v.substr(0, comma));
        v.remove_prefix(comma == std::string_view::npos ? v.size() : comma + 1);
      }
    }
  }
}

void exporter_fields(const DumpLine& dl, Row* row) {
  row->str("type", "exporter");
  struct Map {
    const char* tag;
    const char* col;
  } static const kMap[] = {{"EG", "source_id"},  {"VE", "version"},        {"RC", "received"},
                           {"OO", "out_of_order"}, {"OM", "stale"},        {"SQ", "first_seq"},
                           {"EQ", "end_seq"},    {"ST", "first_interval"}, {"CT", "record_count"}};
  for (const DumpField& f : dl.fields) {
    // The loss counts are signed; the line prints them as unsigned.
    if (f.tag == "DL") row->num("lost_before", int32_of(f.value));
    if (f.tag == "CL") row->num("lost_within", int32_of(f.value));
    for (const Map& m : kMap)
      if (f.tag == m.tag) row->num(m.col, std::string(f.value));
  }
}

void transaction_fields(const DumpLine& dl, Row* row) {
  row->str("type", "transaction");
  // The classic collector leaves out fields that are zero.
  for (const char* c : {"bytes", "packets", "flows", "sport", "dport", "proto", "in_if", "out_if",
                        "tos", "src_as", "dst_as", "duration"})
    row->num(c, "0");
  for (const char* c : {"src", "dst", "nexthop"}) row->str(c, "0.0.0.0");
  struct Map {
    const char* tag;
    const char* col;
    char kind;  // t time, d decimal, a address, h hexadecimal number
  } static const kMap[] = {
      {"TI", "time", 't'},   {"BY", "bytes", 'd'},   {"PK", "packets", 'd'}, {"FL", "flows", 'd'},
      {"SI", "src", 'a'},    {"DI", "dst", 'a'},     {"SP", "sport", 'h'},   {"DP", "dport", 'h'},
      {"PR", "proto", 'h'},  {"NH", "nexthop", 'a'}, {"MI", "in_if", 'h'},   {"MO", "out_if", 'h'},
      {"TS", "tos", 'h'},    {"AS", "src_as", 'h'},  {"AD", "dst_as", 'h'},  {"DU", "duration", 'h'}};
  for (const DumpField& f : dl.fields)
    for (const Map& m : kMap) {
      if (f.tag != m.tag) continue;
      switch (m.kind) {
        case 't': row->str(m.col, iso_utc(hex_value(f.value))); break;
        case 'd': row->decimal(m.col, f.value); break;
        case 'a': row->str(m.col, dotted(hex_value(f.value))); break;
        default: row->num(m.col, std::to_string(hex_value(f.value))); break;
      }
    }
}

std::string csv_cell(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string json_string(const std::string& s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      q += buf;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

void print_row(const Row& row, Format format) {
  std::string out;
  if (format == Format::csv) {
    for (size_t i = 0; i < kNumColumns; ++i) {
      if (i) out += ',';
      if (row.set[i]) out += csv_cell(row.cells[i].text);
    }
  } else {
    out = "{";
    bool first = true;
    for (size_t i = 0; i < kNumColumns; ++i) {
      if (!row.set[i]) continue;
      if (!first) out += ',';
      first = false;
      out += json_string(kColumns[i]);
      out += ':';
      const Value& v = row.cells[i];
      out += v.null ? "null" : v.number ? v.text : json_string(v.text);
    }
    out += '}';
  }
  out += '\n';
  fwrite(out.data(), 1, out.size(), stdout);
}

// Prints one row per line as the lines are decoded. A header's time may need
// the run's first transaction time as reference; without a time in the file
// name, the lines of a run are held back until that transaction (or the end
// of the run) is seen.
class FieldPrinter {
 public:
  FieldPrinter(const std::string& path, Format format) : path_(path), format_(format) {
    have_file_time_ = name_time(path, &file_time_);
  }

  void line(std::string_view text, int run) {
    ++line_no_;
    if (have_file_time_) {
      print(text, run, line_no_, true, file_time_);
      return;
    }
    if (run != run_) {
      flush(false, 0);
      run_ = run;
      run_ref_ = false;
    }
    if (run_ref_) {
      print(text, run, line_no_, true, ref_);
    } else if (text.compare(0, 2, "TI") == 0) {
      run_ref_ = true;
      ref_ = hex_value(text.substr(2, 8));
      flush(true, ref_);
      print(text, run, line_no_, true, ref_);
    } else {
      pending_.push_back(Pending{std::string(text), run, line_no_});
    }
  }

  void finish() { flush(false, 0); }

 private:
  struct Pending {
    std::string text;
    int run;
    size_t line_no;
  };

  void flush(bool have_ref, uint32_t ref) {
    for (const Pending& p : pending_) print(p.text, p.run, p.line_no, have_ref, ref);
    pending_.clear();
  }

  void print(std::string_view text, int run, size_t line_no, bool have_ref, uint32_t ref) {
    DumpLine dl;
    if (!parse_dump_line(text, &dl)) return;  // the reader hands out none such
    Row row;
    row.str("file", path_);
    row.num("run", std::to_string(run));
    row.num("line", std::to_string(line_no));
    switch (dl.kind) {
      case DumpLineKind::header: header_fields(dl, &row, have_ref, ref); break;
      case DumpLineKind::exporter: exporter_fields(dl, &row); break;
      case DumpLineKind::transaction: transaction_fields(dl, &row); break;
    }
    print_row(row, format_);
  }

  std::string path_;
  Format format_;
  bool have_file_time_ = false;
  uint32_t file_time_ = 0;
  size_t line_no_ = 0;
  int run_ = 0;
  bool run_ref_ = false;
  uint32_t ref_ = 0;
  std::vector<Pending> pending_;
};

void print_text(std::string_view l) {
  fwrite(l.data(), 1, l.size(), stdout);
  if (l.empty() || l.back() != '\n') putchar('\n');
}

int usage_error(const char* msg) {
  fprintf(stderr, "qx_dump: %s\n%s", msg, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  static const struct option kOptions[] = {{"client-id", required_argument, nullptr, 'c'},
                                           {"format", required_argument, nullptr, 'f'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
  const char* client_text = nullptr;
  Format format = Format::text;
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1) {
    switch (opt) {
      case 'c':
        client_text = optarg;
        break;
      case 'f':
        if (strcmp(optarg, "text") == 0) format = Format::text;
        else if (strcmp(optarg, "csv") == 0) format = Format::csv;
        else if (strcmp(optarg, "json") == 0) format = Format::json;
        else return usage_error("--format takes text, csv or json");
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      default: {
        std::string msg = optopt == 'c' || optopt == 'f'
                              ? std::string("option needs a value: ") + argv[optind - 1]
                              : std::string("unknown option: ") + argv[optind - 1];
        return usage_error(msg.c_str());
      }
    }
  }
  if (optind >= argc) return usage_error("no dump file given");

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

  static char outbuf[1 << 16];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  if (format == Format::csv) {
    for (size_t i = 0; i < kNumColumns; ++i) printf("%s%s", i ? "," : "", kColumns[i]);
    putchar('\n');
  }
  int status = 0;
  for (int i = optind; i < argc; ++i) {
    DumpReadResult r;
    if (format == Format::text) {
      r = read_dump_file_each(argv[i], client,
                              [](std::string_view line, int, uint64_t) { print_text(line); });
    } else {
      FieldPrinter printer(argv[i], format);
      r = read_dump_file_each(argv[i], client, [&printer](std::string_view line, int run, uint64_t) {
        printer.line(line, run);
      });
      printer.finish();
    }
    if (!r.ok) {
      // Lines before the fault are on standard output; say where it stopped.
      fflush(stdout);
      fprintf(stderr, "qx_dump: %s\n", r.error.c_str());
      status = 1;
    }
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("qx_dump: standard output");
    return 1;
  }
  return status;
}
