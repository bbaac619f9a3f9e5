// Dump contents as a person reads them: an aligned table of transactions
// with dotted addresses, protocol names and readable units, short lines for
// the headers and exporter statistics, and summary tables with each group's
// share of the total. CSV, JSON and the lines as written stay elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/dump_records.h"
#include "query/flow.h"
#include "query/summary.h"

namespace query {

// "TCP", "UDP", "ICMP", ...; the number for protocols without a short name.
std::string proto_text(uint32_t proto);
// Decimal units: "512 B", "1.5 kB", "20.3 MB".
std::string readable_bytes(double bytes);
// Counts as they are up to 99999, then "123.4 k", "5.6 M".
std::string readable_count(double n);
// Rates: "1.5 kbit/s" style with the unit given ("bit/s", "pkt/s").
std::string readable_rate(double per_second, const char* unit);
// part as a percentage of total, one decimal ("12.5%"); "-" when total is 0.
std::string share_text(double part, double total);
// A port as the signed number it stands for: negated ports (the client side
// of a service, written as 2^32 - port) show as -80.
std::string port_text(uint32_t port);
std::string dotted(uint32_t addr);

// Lines of the readable table. Times in local time, or UTC when asked.
class TextLines {
 public:
  explicit TextLines(bool utc) : utc_(utc) {}
  // The column names, printed once above the first transaction.
  static std::string heading();
  void transaction(const Flow& f, std::string* out);
  // have_time false when the header's time cannot be told.
  void header(const HeaderRecord& h, bool have_time, uint32_t time, std::string* out);
  void exporter(const ExporterRecord& e, std::string* out);
  // "2026-12-16 10:00:00"
  std::string_view time_text(uint32_t t);

 private:
  bool utc_;
  // Date, hour and minute change rarely between lines: the text of the
  // current minute is kept.
  bool have_minute_ = false;
  uint32_t minute_ = 0;
  size_t prefix_len_ = 0;
  char buf_[40] = {};
};

// A summary's rows as text cells: the key cells (addresses dotted, ports
// signed when asked, protocols by name when names is set) and the names of
// the key columns.
std::vector<std::string> summary_key_names(const Summary& s, const std::string& by_name);
std::vector<std::string> summary_key_cells(const Summary& s, const Summary::Row& r, bool signed_ports,
                                           bool names);

// The text table of --top/--by and --aggregate: keys, the counters with
// bytes in readable units, the share of the ordering counter, and a total.
std::string summary_table(const Summary& s, Order order, size_t top, const std::string& by_name,
                          bool signed_ports);

// The ordering counter of a row or total.
double order_value(const Totals& t, Order order);

}  // namespace query
