#include "query/report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "query/table_text.h"

namespace query {

namespace {

std::string html_escape(std::string_view s) {
  std::string o;
  for (char c : s) {
    if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '&') o += "&amp;";
    else if (c == '"') o += "&quot;";
    else if (static_cast<unsigned char>(c) < 0x20) o += ' ';
    else o += c;
  }
  return o;
}

std::string exact(double v) {
  char b[48];
  snprintf(b, sizeof b, "%.0f", v);
  return b;
}

std::string when(uint32_t t) {
  time_t tt = t;
  struct tm tm;
  localtime_r(&tt, &tm);
  char b[40];
  strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

// A number cell: readable text, the exact value as its tooltip.
std::string num_cell(const std::string& shown, double value) {
  return "<td class=\"n\" title=\"" + exact(value) + "\">" + html_escape(shown) + "</td>";
}


std::string top_table(const char* caption, const char* key_name, const Summary& s, bool signed_ports) {
  std::string h = "<table><caption>" + std::string(caption) + "</caption>\n<tr><th>" + key_name +
                  "</th><th>bytes</th><th>packets</th><th>flows</th><th>transactions</th><th>share of bytes</th></tr>\n";
  double total = s.total().bytes;
  for (const Summary::Row& r : s.rows(Order::bytes, kReportTop)) {
    std::vector<std::string> key = summary_key_cells(s, r, signed_ports, true);
    h += "<tr><td>" + html_escape(key[0]) + "</td>" + num_cell(readable_bytes(r.totals.bytes), r.totals.bytes) +
         num_cell(readable_count(r.totals.packets), r.totals.packets) +
         num_cell(readable_count(r.totals.flows), r.totals.flows) +
         num_cell(readable_count(r.totals.transactions), r.totals.transactions) + "<td class=\"n\">" +
         share_text(r.totals.bytes, total) + "<span class=\"bar\" style=\"width:" +
         exact(total > 0 ? 60 * r.totals.bytes / total : 0) + "px\"></span></td></tr>\n";
  }
  if (s.rows(Order::bytes, 1).empty()) h += "<tr><td colspan=\"6\">no transactions</td></tr>\n";
  h += "</table>\n";
  return h;
}

const char kStyle[] =
    "body{font-family:sans-serif;font-size:14px;color:#222;margin:24px;max-width:1040px}"
    "h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #ccc}"
    ".meta{color:#555;margin:0 0 12px}.totals td{padding:2px 16px 2px 0}"
    "table{border-collapse:collapse;margin:0 24px 18px 0;display:inline-table;vertical-align:top}"
    "caption{text-align:left;font-weight:bold;padding:4px 0}"
    "th,td{padding:3px 8px;border-bottom:1px solid #e4e4e4;text-align:left;white-space:nowrap}"
    "th{background:#f2f4f7}td.n{text-align:right;font-variant-numeric:tabular-nums}"
    ".bar{display:inline-block;height:8px;background:#1f5fbf;margin-left:6px;vertical-align:middle}"
    ".high{color:#b01c1c}.low{color:#1f5fbf}.rule{color:#b06000}svg{max-width:100%;height:auto}";

}  // namespace

ReportData::ReportData()
    : src_(std::make_unique<Summary>(std::vector<Field>{Field::src}, false)),
      dst_(std::make_unique<Summary>(std::vector<Field>{Field::dst}, false)),
      port_(std::make_unique<Summary>(std::vector<Field>{Field::sport, Field::dport}, true)),
      proto_(std::make_unique<Summary>(std::vector<Field>{Field::proto}, false)) {}

void ReportData::add_header(const HeaderRecord& h, bool known_time, uint32_t time) {
  intervals_ += 1;
  if (h.has_counts) {
    export_packets_ += h.export_packets;
    export_lost_ += h.export_lost;
  }
  auto alert = [&](const DumpAlert& a, const char* what) {
    if (a.side == DumpAlert::none) return;
    std::string kind = std::string(what) + (a.side == DumpAlert::high ? " high" : " low");
    events_.push_back({time, known_time, kind,
                       alert_value_text(a.value) + " (mean " + alert_value_text(a.mean) +
                           ", deviation " + alert_value_text(a.deviation) + ", fold " +
                           std::to_string(a.fold) + ")"});
  };
  alert(h.entry, "transactions");
  alert(h.traffic, "bytes");
  if (h.rules.changed)
    events_.push_back({time, known_time, "rule switch",
                       "rule set " + std::to_string(h.rules.from) + " to " + std::to_string(h.rules.to)});
}

void ReportData::add_flow(const Flow& f) {
  src_->add(f);
  dst_->add(f);
  port_->add(f);
  proto_->add(f);
}

void ReportData::merge(const ReportData& o) {
  src_->merge(*o.src_);
  dst_->merge(*o.dst_);
  port_->merge(*o.port_);
  proto_->merge(*o.proto_);
  exporters_.merge(o.exporters_);
  events_.insert(events_.end(), o.events_.begin(), o.events_.end());
  intervals_ += o.intervals_;
  export_packets_ += o.export_packets_;
  export_lost_ += o.export_lost_;
}

std::vector<ReportEvent> ReportData::events() const {
  std::vector<ReportEvent> e = events_;
  std::stable_sort(e.begin(), e.end(), [](const ReportEvent& a, const ReportEvent& b) { return a.time < b.time; });
  return e;
}

std::string report_html(const ReportData& d, const ReportPage& page) {
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  // Nothing may be fetched: the page is read from mail and shares.
  h += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
       "img-src data:\">\n";
  h += "<title>" + html_escape(page.title) + "</title>\n<style>" + kStyle + "</style></head><body>\n";
  h += "<h1>" + html_escape(page.title) + "</h1>\n";
  h += "<p class=\"meta\">" + html_escape(page.window) + " &middot; " + std::to_string(page.files) +
       " dump file(s), " + exact(d.intervals()) + " interval(s)</p>\n";
  const Totals& t = d.protocols().total();
  h += "<table class=\"totals\"><tr><td>bytes</td>" + num_cell(readable_bytes(t.bytes), t.bytes) +
       "<td>packets</td>" + num_cell(readable_count(t.packets), t.packets) + "<td>flows</td>" +
       num_cell(readable_count(t.flows), t.flows) + "<td>transactions</td>" +
       num_cell(readable_count(t.transactions), t.transactions) + "</tr></table>\n";

  h += "<h2>Traffic</h2>\n" + page.traffic_svg;
  if (!page.split_svg.empty()) h += "<h2>Traffic by protocol</h2>\n" + page.split_svg;

  h += "<h2>Top " + std::to_string(kReportTop) + "</h2>\n";
  h += top_table("Sources", "source", d.sources(), page.signed_ports);
  h += top_table("Destinations", "destination", d.destinations(), page.signed_ports);
  h += top_table("Ports (either side)", "port", d.ports(), page.signed_ports);
  h += top_table("Protocols", "protocol", d.protocols(), page.signed_ports);

  // Exporters as the files know them: per source ID (IPFIX observation
  // domain) and version from the statistics lines; the address only where
  // it can be told; bytes per exporter are not in the files.
  const ExporterTally& x = d.exporter_tally();
  h += "<h2>Exporters</h2>\n";
  h += "<p class=\"meta\">export packets received " + readable_count(d.export_packets()) + ", lost " +
       exact(d.export_lost()) + " (" + share_text(d.export_lost(), d.export_packets() + d.export_lost()) +
       "); flow records " + readable_count(t.flows) + "</p>\n";
  std::vector<ExporterRow> rows = x.rows(0);
  if (rows.empty()) {
    h += "<p>no exporter statistics lines (qx_nf writes none)</p>\n";
  } else {
    h += "<table><tr><th>source</th><th>version</th><th>address</th><th>intervals</th><th>received</th>"
         "<th>lost</th><th>loss</th><th>late</th><th>stale</th></tr>\n";
    for (const ExporterRow& e : rows) {
      double received = static_cast<double>(e.datagrams), lost = static_cast<double>(e.lost);
      h += "<tr><td>" + std::to_string(e.source_id) + "</td><td>" +
           (e.version == 10 ? std::string("IPFIX") : "v" + std::to_string(e.version)) + "</td><td>" +
           (e.address_known ? dotted(e.address) : std::string("-")) + "</td>" +
           num_cell(std::to_string(e.intervals), static_cast<double>(e.intervals)) +
           num_cell(readable_count(received), received) + num_cell(exact(lost), lost) + "<td class=\"n\">" +
           share_text(lost, received + lost) + "</td>" +
           num_cell(std::to_string(e.late), static_cast<double>(e.late)) +
           num_cell(std::to_string(e.stale), static_cast<double>(e.stale)) + "</tr>\n";
    }
    h += "</table>\n<p class=\"meta\">IPFIX losses count data records, v9 losses export packets.</p>\n";
  }

  std::vector<ReportEvent> events = d.events();
  h += "<h2>Alerts and rule switches</h2>\n";
  if (events.empty()) {
    h += "<p>none in this window</p>\n";
  } else {
    h += "<table><tr><th>time</th><th>event</th><th>values</th></tr>\n";
    for (const ReportEvent& e : events) {
      std::string cls = e.kind == "rule switch" ? "rule" : e.kind.find("high") != std::string::npos ? "high" : "low";
      h += "<tr class=\"" + cls + "\"><td>" + (e.known_time ? when(e.time) : std::string("?")) + "</td><td>" +
           html_escape(e.kind) + "</td><td>" + html_escape(e.detail) + "</td></tr>\n";
    }
    h += "</table>\n";
  }
  if (!page.baseline_svg.empty()) {
    h += "<h2>Weekly baseline</h2>\n";
    if (!page.baseline_note.empty()) h += "<p class=\"meta\">" + html_escape(page.baseline_note) + "</p>\n";
    h += page.baseline_svg;
  }
  h += "<p class=\"meta\">made by qx_dump; times in local time</p>\n</body></html>\n";
  return h;
}

}  // namespace query
