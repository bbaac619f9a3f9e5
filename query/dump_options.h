// qx_dump's command line: getopt_long over the options, then what they mean
// (times, filter, groups, client identifier) and which combinations refuse.
// Returns texts rather than printing them, so a test can call it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/dump_reader.h"
#include "query/filter.h"
#include "query/plot.h"
#include "query/report.h"
#include "query/summary.h"

namespace query {

enum class Format { text, raw, csv, json };

enum TypeBit : unsigned { t_header = 1, t_exporter = 2, t_transaction = 4, t_all = 7 };

// How the lines of dump files are selected, printed or summed.
struct QueryOptions {
  Format format = Format::text;
  bool utc = false;       // the table's times in UTC
  bool heading = false;   // the table's column names go before its first line
  unsigned types = t_all;
  bool signed_ports = false;
  Filter filter;
  bool have_from = false, have_to = false;
  uint32_t from = 0, to = 0;
  // summaries
  bool summary = false;
  bool by_exporter = false;  // --by exporter: the exporter statistics lines
  std::vector<Field> fields;
  bool either_side = false;
  Order order = Order::bytes;
  size_t top = 0;
  ClientId client;
  DumpDamage damage = DumpDamage::skip;  // --strict: stop at the first damage
  // CSV columns in print order
  std::vector<int> columns;
  // --plot traffic: one list of intervals per input file
  std::vector<std::vector<IntervalPoint>>* plot = nullptr;
  // --report: what the page needs, gathered per thread and merged here
  ReportData* report = nullptr;
};

// What the command line asks for.
struct DumpCommand {
  enum class Action { query, follow, plot_baseline, help, version };
  Action action = Action::query;
  QueryOptions query;
  std::vector<std::string> inputs;  // FILE|DIR|- as given
  std::vector<std::string> dirs;    // -R DIR
  bool ipv6_files = false;          // --v6: directories yield the .v6 files
  unsigned threads = 1;
  std::string by_name;              // --by as given (the table's key column)
  bool plot = false, report = false, split_proto = false;
  // Option values point into argv; null when not given.
  const char* out = nullptr;        // -o
  const char* conf = nullptr;       // --conf
  const char* baseline = nullptr;   // --baseline
  const char* follow_dir = nullptr;

  // Raw option texts, read by resolve_query.
  const char* client_text = nullptr;
  const char* from_text = nullptr;
  const char* to_text = nullptr;
  std::string filter_text, aggregate_text;
  bool have_filter = false, have_top = false, have_order = false;
};

// Returned by the parsing steps when the program goes on.
constexpr int kGoOn = -1;

// The options and their syntax: which combinations are refused, which inputs
// are needed. kGoOn, or the exit status with *message for standard error.
// help and version are actions (the caller prints them).
int parse_command_line(int argc, char** argv, DumpCommand* cmd, std::string* message);

// What the options mean, after the baseline file (if any) has been read:
// the time window, the filter, groups and orders, the client identifier.
// kGoOn, or the exit status (2) with *message for standard error.
int resolve_query(DumpCommand* cmd, std::string* message);

// "2026-12-16T10:00:00Z", "2026-12-16 10:00", "2026-12-16"; a zone suffix
// (Z, +01:00, -0500) wins over utc.
bool parse_time(const char* text, bool utc, uint32_t* out);

// The help text.
extern const char kDumpUsage[];

}  // namespace query
