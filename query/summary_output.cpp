#include "query/summary_output.h"

#include <algorithm>
#include <cstdio>

#include "query/dump_lines.h"
#include "query/table_text.h"

namespace query {

namespace {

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

}  // namespace

std::string summary_text(const Summary& s, const QueryOptions& o, const std::string& by_name) {
  std::vector<Summary::Row> rows = s.rows(o.order, o.top);
  std::vector<std::string> names;
  std::vector<bool> address;
  if (s.either_side()) {
    names.push_back(by_name);
    address.push_back(field_is_address(s.fields()[0]));
  } else {
    for (Field f : s.fields()) {
      names.push_back(field_name(f));
      address.push_back(field_is_address(f));
    }
  }
  size_t nkeys = names.size();
  for (const char* c : {"transactions", "flows", "packets", "bytes"}) names.push_back(c);
  std::vector<std::vector<std::string>> table;
  for (const auto& r : rows) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < nkeys; ++i)
      cells.push_back(address[i] ? s.address_text(r.key, i)
                      : o.signed_ports && (s.fields()[s.either_side() ? 0 : i] == Field::sport ||
                                           s.fields()[s.either_side() ? 0 : i] == Field::dport)
                          ? std::to_string(static_cast<int32_t>(r.key[i]))
                          : std::to_string(r.key[i]));
    for (double v : {r.totals.transactions, r.totals.flows, r.totals.packets, r.totals.bytes})
      cells.push_back(counter_text(v));
    table.push_back(std::move(cells));
  }
  const Totals& t = s.total();
  std::string total = "total: " + counter_text(t.transactions) + " transactions, " + counter_text(t.flows) +
                      " flows, " + counter_text(t.packets) + " packets, " + counter_text(t.bytes) + " bytes\n";
  // The table for people adds shares and readable units.
  std::string out = o.format == Format::csv || o.format == Format::json
                        ? format_table(names, nkeys, address, table, o.format, total)
                        : summary_table(s, o.order, o.top, by_name, o.signed_ports);
  return out;
}

// --by exporter: one row per source ID and version of the exporter lines.
int exporter_table(const ExporterTally& t, const QueryOptions& o, std::string* out, std::string* err) {
  if (t.lines() == 0 && t.classic_runs() > 0) {
    *err +=
        "qx_dump: --by exporter: the files hold no exporter statistics lines (qx_nf writes none), "
        "so they do not tell how much each exporter sent; each header's NL names only the exporter "
        "heard last in its interval\n";
    return 2;
  }
  std::vector<std::string> names = {"source_id", "version", "address",  "intervals",
                                    "datagrams", "lost",    "late",     "stale"};
  std::vector<std::vector<std::string>> table;
  for (const ExporterRow& r : t.rows(o.top)) {
    table.push_back({std::to_string(r.source_id), std::to_string(r.version),
                     r.address_known ? dotted(r.address) : "-", std::to_string(r.intervals),
                     std::to_string(r.datagrams), std::to_string(r.lost), std::to_string(r.late),
                     std::to_string(r.stale)});
  }
  std::string total = "total: " + std::to_string(t.lines()) + " exporter lines, " +
                      std::to_string(t.datagrams()) + " datagrams\n";
  *out += format_table(names, 3, {false, false, true}, table, o.format, total);
  if (t.classic_runs() > 0)
    *err += "qx_dump: --by exporter: " + std::to_string(t.classic_runs()) +
            " interval(s) of qx_nf files are not counted above: qx_nf writes no exporter statistics lines\n";
  if (t.shared_runs() > 0)
    *err += "qx_dump: --by exporter: in " + std::to_string(t.shared_runs()) +
            " interval(s) several exporters had the same source ID and version; the lines do not name "
            "their exporter, so such a row adds those exporters up\n";
  return 0;
}

}  // namespace query
