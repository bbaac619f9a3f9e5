// One dump file's lines as qx_dump prints or counts them: raw, the table,
// CSV or JSON rows; or added to a summary, the exporter tally, the traffic
// picture's intervals or the report. docs/dump-format.md describes the
// columns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query/dump_options.h"
#include "query/exporters.h"
#include "query/plot.h"
#include "query/report.h"
#include "query/summary.h"

namespace query {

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

// Where a file's lines go besides the sink; each may be null.
struct LineTargets {
  Summary* summary = nullptr;                  // --by, --aggregate
  ExporterTally* exporters = nullptr;          // --by exporter
  std::vector<IntervalPoint>* points = nullptr;  // --plot traffic, --report
  ReportData* report = nullptr;                // --report
};

// Decodes one file's lines (as the reader hands them out) and prints them,
// or adds its transactions to the targets. Header lines of a file without a
// time in its name are held back until the run's first transaction gives a
// reference time (or the run ends).
class FileJob {
 public:
  FileJob(const std::string& path, const QueryOptions& opts, Sink* sink, const LineTargets& targets);
  ~FileJob();
  FileJob(const FileJob&) = delete;
  FileJob& operator=(const FileJob&) = delete;

  void line(std::string_view text, int run);
  // End of the file's lines: held-back headers go out without a reference.
  void finish_lines();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The CSV columns of the chosen line types (TypeBit), in print order, and
// the row of their names.
std::vector<int> csv_columns(unsigned types);
std::string csv_heading(const std::vector<int>& columns);

// A CSV cell, quoted when it needs to be.
std::string csv_cell(std::string_view s);
// A JSON string. Bytes that are not valid UTF-8 become \u00XX.
std::string json_string(std::string_view s);

}  // namespace query
