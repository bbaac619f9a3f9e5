// One dump file as the rows of its tables, in RowBinary, cut into the
// inserts that load it. The cut depends only on the file and the slice size,
// so the same file always gives the same inserts with the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/client_id.h"

namespace load {

// Column lists, in the order the rows are encoded. Inserts name them
// explicitly so a table with other columns is refused, never filled wrong.
extern const char* const kTransactionColumns;
extern const char* const kTransaction6Columns;
extern const char* const kIntervalColumns;
extern const char* const kExporterColumns;

enum class Table { transactions, exporter_stats, intervals, transactions6 };
inline constexpr int kTables = 4;
const char* table_name(Table t);
const char* table_columns(Table t);

// One insert: rows of one table, whole lines [first_line, last_line] of the
// file (1-based, as qx_dump counts them), start times within [min_time,
// max_time].
struct Insert {
  Table table = Table::transactions;
  std::string body;  // RowBinary
  uint64_t rows = 0;
  uint32_t first_line = 0, last_line = 0;
  uint32_t min_time = 0, max_time = 0;
};

struct FileRows {
  // transactions in slices first, then exporter statistics, then the
  // intervals: an interval row present means the whole file is in. A .v6
  // file gives transactions6 slices only: its headers (CR and NL, no alerts
  // or rules) are those of the IPv4 file of the same interval.
  std::vector<Insert> inserts;
  uint64_t transactions = 0, exporter_lines = 0, runs = 0;
  uint64_t lines = 0;
};

struct EncodeOptions {
  std::string instance;   // collector instance, on every row
  ClientId client;
  uint64_t slice_rows = 1000000;  // transactions per insert
};

// The rows of a file from its lines as the shared reader decoded them (each
// with its run number, in file order): the conversion alone, with no file
// read. False (with the reason in *error) when a line of the other address
// family is among them: nothing of the file is loaded then. file_name gives the
// stored name and, by its form, the kind of file and its time.
struct DecodedLine {
  std::string_view text;
  int run = 1;
};
bool encode_dump_lines(const std::vector<DecodedLine>& lines, const std::string& file_name,
                       const EncodeOptions& opts, FileRows* out, std::string* error);

// Several dump files read and converted at once, decoded side by side in
// this thread (format/interleaved_reader.h); each file's name on its rows is
// its path. A name of the .v6 form is read as an IPv6 file. Only regular
// files are read, opened without following a link. ok[i] says whether
// paths[i] was read whole; when not, errors[i] holds the reader's message
// and nothing of it is loaded.
void encode_dump_files(const std::vector<std::string>& paths, const EncodeOptions& opts,
                       std::vector<FileRows>* out, std::vector<std::string>* errors, std::vector<bool>* ok);

}  // namespace load
