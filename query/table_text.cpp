#include "query/table_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace query {

namespace {

const struct {
  uint32_t number;
  const char* name;
} kProtocols[] = {{1, "ICMP"},  {2, "IGMP"},   {4, "IPIP"}, {6, "TCP"},   {17, "UDP"},
                  {41, "IPv6"}, {47, "GRE"},   {50, "ESP"}, {51, "AH"},   {58, "ICMPv6"},
                  {88, "EIGRP"}, {89, "OSPF"}, {103, "PIM"}, {112, "VRRP"}, {132, "SCTP"}};

// value scaled into a 1000-step unit: "%.0f" below 1000, else one decimal.
std::string scaled(double v, const char* const* units, int n, const char* sep) {
  int u = 0;
  double a = std::fabs(v);
  while (a >= 999.95 && u < n - 1) a /= 1000, v /= 1000, ++u;
  char b[48];
  if (u == 0) snprintf(b, sizeof b, "%.0f%s%s", v, sep, units[0]);
  else snprintf(b, sizeof b, "%.1f%s%s", v, sep, units[u]);
  return b;
}

void pad_right(std::string* out, std::string_view s, size_t width) {
  out->append(s);
  if (s.size() < width) out->append(width - s.size(), ' ');
}

void pad_left(std::string* out, std::string_view s, size_t width) {
  if (s.size() < width) out->append(width - s.size(), ' ');
  out->append(s);
}

// Column widths of the transaction table.
constexpr size_t kTimeW = 19, kProtoW = 6, kAddrW = 21, kPacketsW = 8, kBytesW = 9, kFlowsW = 6;

}  // namespace

std::string proto_text(uint32_t proto) {
  for (const auto& p : kProtocols)
    if (p.number == proto) return p.name;
  return std::to_string(proto);
}

std::string readable_bytes(double bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  return scaled(bytes, kUnits, 7, " ");
}

std::string readable_count(double n) {
  if (std::fabs(n) < 99999.5) {
    char b[32];
    snprintf(b, sizeof b, "%.0f", n);
    return b;
  }
  static const char* const kUnits[] = {"", "k", "M", "G", "T", "P", "E"};
  return scaled(n, kUnits, 7, " ");
}

std::string readable_rate(double per_second, const char* unit) {
  static const char* const kPrefixes[] = {"", "k", "M", "G", "T", "P", "E"};
  double a = std::fabs(per_second);
  if (a < 999.5) {
    // Small rates keep two or three digits: 0.01 pkt/s is not 0.
    char b[48];
    if (a == 0) snprintf(b, sizeof b, "0 %s", unit);
    else snprintf(b, sizeof b, a < 1 ? "%.2g %s" : a < 10 ? "%.2f %s" : a < 100 ? "%.1f %s" : "%.0f %s", per_second, unit);
    return b;
  }
  std::string s = scaled(per_second, kPrefixes, 7, " ");
  // "1.5 k" + "bit/s" -> "1.5 kbit/s"; "12 " + "bit/s" -> "12 bit/s"
  return s + unit;
}

std::string share_text(double part, double total) {
  if (total <= 0) return "-";
  char b[32];
  snprintf(b, sizeof b, "%.1f%%", 100.0 * part / total);
  return b;
}

std::string port_text(uint32_t port) { return std::to_string(static_cast<int32_t>(port)); }

std::string dotted(uint32_t a) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

std::string_view TextLines::time_text(uint32_t t) {
  uint32_t minute = t / 60;
  if (!have_minute_ || minute != minute_) {
    time_t tt = static_cast<time_t>(minute) * 60;
    struct tm tm;
    if (utc_) gmtime_r(&tt, &tm);
    else localtime_r(&tt, &tm);
    prefix_len_ = strftime(buf_, sizeof buf_ - 3, "%Y-%m-%d %H:%M:", &tm);
    minute_ = minute;
    have_minute_ = true;
  }
  // Only the seconds change within a minute (local offsets are whole minutes).
  unsigned s = t % 60;
  buf_[prefix_len_] = static_cast<char>('0' + s / 10);
  buf_[prefix_len_ + 1] = static_cast<char>('0' + s % 10);
  return std::string_view(buf_, prefix_len_ + 2);
}

std::string TextLines::heading() {
  std::string h;
  pad_right(&h, "time", kTimeW);
  h += "  ";
  pad_right(&h, "proto", kProtoW);
  h += "  ";
  pad_right(&h, "source", kAddrW);
  h += "  ";
  pad_right(&h, "destination", kAddrW);
  h += "  ";
  pad_left(&h, "packets", kPacketsW);
  h += "  ";
  pad_left(&h, "bytes", kBytesW);
  h += "  ";
  pad_left(&h, "flows", kFlowsW);
  h += '\n';
  return h;
}

void TextLines::transaction(const Flow& f, std::string* out) {
  out->append(time_text(f.time));
  *out += "  ";
  pad_right(out, proto_text(f.proto), kProtoW);
  *out += "  ";
  // IPv6 (.v6 files) in brackets before the port, as URLs write it
  auto end = [&f](uint32_t a, const qx::Addr6& a6, uint32_t port) {
    return (f.v6 ? "[" + a6.str() + "]" : dotted(a)) + ":" + port_text(port);
  };
  pad_right(out, end(f.src, f.src6, f.sport), kAddrW);
  *out += "  ";
  pad_right(out, end(f.dst, f.dst6, f.dport), kAddrW);
  *out += "  ";
  pad_left(out, readable_count(f.packets), kPacketsW);
  *out += "  ";
  pad_left(out, readable_bytes(f.bytes), kBytesW);
  *out += "  ";
  pad_left(out, readable_count(f.flows), kFlowsW);
  *out += '\n';
}

namespace {

// ", ALERT transactions 121.00 above the band (mean 100.00, deviation 10.00, fold 2)"
void alert_text(const char* what, const DumpAlert& a, std::string* out) {
  if (a.side == DumpAlert::none) return;
  *out += ", ALERT ";
  *out += what;
  *out += ' ';
  *out += alert_value_text(a.value);
  *out += a.side == DumpAlert::high ? " above" : " below";
  *out += " the band (mean ";
  *out += alert_value_text(a.mean);
  *out += ", deviation ";
  *out += alert_value_text(a.deviation);
  *out += ", fold ";
  *out += std::to_string(a.fold);
  *out += ")";
}

}  // namespace

void TextLines::header(const HeaderRecord& h, bool have_time, uint32_t time, std::string* out) {
  *out += "interval ";
  if (have_time) out->append(time_text(time));
  else *out += "(start not known)";
  if (h.has_exporter) *out += ", exporter " + dotted(h.exporter);
  if (h.has_counts) {
    *out += ", " + std::to_string(h.export_packets) + " export packets";
    *out += ", " + std::to_string(h.export_lost) + " lost";
  }
  alert_text("transactions", h.entry, out);
  alert_text("bytes", h.traffic, out);
  if (h.rules.changed)
    *out += ", rules " + std::to_string(h.rules.from) + " -> " + std::to_string(h.rules.to);
  *out += '\n';
}

void TextLines::exporter(const ExporterRecord& e, std::string* out) {
  bool ipfix = e.version == 10;
  *out += ipfix ? "  exporter domain " : "  exporter source ";
  *out += std::to_string(e.source_id);
  *out += ipfix ? " (IPFIX): " : " (v";
  if (!ipfix) {
    *out += std::to_string(e.version);
    *out += "): ";
  }
  *out += std::to_string(e.received);
  *out += " packets, lost ";
  *out += std::to_string(e.lost_before);
  *out += " before + ";
  *out += std::to_string(e.lost_within);
  *out += ipfix ? " within (records)" : " within";
  *out += ", ";
  *out += std::to_string(e.out_of_order);
  *out += " late, ";
  *out += std::to_string(e.stale);
  *out += " stale, sequence ";
  *out += std::to_string(e.first_seq);
  *out += "..";
  *out += std::to_string(e.end_seq);
  if (e.first_interval == 1) *out += ", first interval";
  *out += '\n';
}

double order_value(const Totals& t, Order order) {
  switch (order) {
    case Order::bytes: return t.bytes;
    case Order::packets: return t.packets;
    case Order::flows: return t.flows;
    case Order::transactions: return t.transactions;
  }
  return 0;
}

std::vector<std::string> summary_key_names(const Summary& s, const std::string& by_name) {
  std::vector<std::string> names;
  if (s.either_side()) names.push_back(by_name);
  else
    for (Field f : s.fields()) names.push_back(field_name(f));
  return names;
}

std::vector<std::string> summary_key_cells(const Summary& s, const Summary::Row& r, bool signed_ports,
                                           bool names) {
  std::vector<std::string> cells;
  size_t n = s.either_side() ? 1 : s.fields().size();
  for (size_t i = 0; i < n; ++i) {
    Field f = s.fields()[s.either_side() ? 0 : i];
    uint32_t v = r.key[i];
    if (field_is_address(f)) cells.push_back(s.address_text(r.key, i));
    else if (signed_ports && (f == Field::sport || f == Field::dport)) cells.push_back(port_text(v));
    else if (names && f == Field::proto) cells.push_back(proto_text(v));
    else cells.push_back(std::to_string(v));
  }
  return cells;
}

std::string summary_table(const Summary& s, Order order, size_t top, const std::string& by_name,
                          bool signed_ports) {
  std::vector<Summary::Row> rows = s.rows(order, top);
  std::vector<std::string> names = summary_key_names(s, by_name);
  size_t nkeys = names.size();
  for (const char* c : {"transactions", "flows", "packets", "bytes", "share"}) names.push_back(c);
  double total = order_value(s.total(), order);
  std::vector<std::vector<std::string>> table;
  for (const Summary::Row& r : rows) {
    std::vector<std::string> cells = summary_key_cells(s, r, signed_ports, true);
    cells.push_back(readable_count(r.totals.transactions));
    cells.push_back(readable_count(r.totals.flows));
    cells.push_back(readable_count(r.totals.packets));
    cells.push_back(readable_bytes(r.totals.bytes));
    cells.push_back(share_text(order_value(r.totals, order), total));
    table.push_back(std::move(cells));
  }
  std::vector<size_t> width(names.size());
  for (size_t i = 0; i < names.size(); ++i) width[i] = names[i].size();
  for (const auto& cells : table)
    for (size_t i = 0; i < cells.size(); ++i) width[i] = std::max(width[i], cells[i].size());
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) out += "  ";
      // Keys left-aligned, counters right-aligned.
      if (i < nkeys) {
        out += cells[i];
        if (i + 1 < cells.size()) out.append(width[i] - cells[i].size(), ' ');
      } else {
        pad_left(&out, cells[i], width[i]);
      }
    }
    out += '\n';
  };
  line(names);
  for (const auto& cells : table) line(cells);
  const Totals& t = s.total();
  char b[256];
  snprintf(b, sizeof b, "total: %.0f transactions, %.0f flows, %.0f packets, %.0f bytes\n", t.transactions,
           t.flows, t.packets, t.bytes);
  out += b;
  return out;
}

}  // namespace query
