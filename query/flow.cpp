#include "query/flow.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace query {

uint32_t hex_value(std::string_view v) {
  uint32_t n = 0;
  for (char c : v) {
    if (c == ' ') continue;
    n = n * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return n;
}

namespace {

// "%.0f" text; short values (all real counters) without a heap copy.
double decimal_value(std::string_view v) {
  if (v.size() <= 15 && !v.empty() && v[0] != '-' && v[0] != 'i' && v[0] != 'n') {
    double d = 0;
    for (char c : v) d = d * 10 + (c - '0');
    return d;
  }
  return strtod(std::string(v).c_str(), nullptr);
}

}  // namespace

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

void flow_from_line(const DumpLine& dl, Flow* f) {
  *f = Flow{};
  for (const DumpField& fl : dl.fields) {
    char a = fl.tag[0], b = fl.tag[1];
    std::string_view v = fl.value;
    switch (a << 8 | b) {
      case 'T' << 8 | 'I': f->time = hex_value(v); break;
      case 'B' << 8 | 'Y': f->bytes = decimal_value(v); break;
      case 'P' << 8 | 'K': f->packets = decimal_value(v); break;
      case 'F' << 8 | 'L': f->flows = decimal_value(v); break;
      case 'S' << 8 | 'I': f->src = hex_value(v); break;
      case 'D' << 8 | 'I': f->dst = hex_value(v); break;
      case 'S' << 8 | 'P': f->sport = hex_value(v); break;
      case 'D' << 8 | 'P': f->dport = hex_value(v); break;
      case 'P' << 8 | 'R': f->proto = hex_value(v); break;
      case 'N' << 8 | 'H': f->nexthop = hex_value(v); break;
      case 'M' << 8 | 'I': f->in_if = hex_value(v); break;
      case 'M' << 8 | 'O': f->out_if = hex_value(v); break;
      case 'T' << 8 | 'S': f->tos = hex_value(v); break;
      case 'A' << 8 | 'S': f->src_as = hex_value(v); break;
      case 'A' << 8 | 'D': f->dst_as = hex_value(v); break;
      case 'D' << 8 | 'U': f->duration = hex_value(v); break;
      case 'S' << 8 | '6': f->v6 = qx::Addr6::from_hex32(v.data(), v.size(), &f->src6); break;
      case 'D' << 8 | '6': qx::Addr6::from_hex32(v.data(), v.size(), &f->dst6); break;
      case 'N' << 8 | '6': qx::Addr6::from_hex32(v.data(), v.size(), &f->nexthop6); break;
      default: break;
    }
  }
}

}  // namespace query
