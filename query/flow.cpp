#include "query/flow.h"

#include <cstdlib>
#include <string>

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
      default: break;
    }
  }
}

}  // namespace query
