// The allow list reader: the input is an allow file. A file that is taken
// must answer every address as the lines it was made of answer it one by
// one: the sorted, merged ranges and their binary search against lists of
// one line each (one range, nothing to merge). The addresses asked are the
// edges of each line's range and their neighbours, for both families, and
// IPv4-mapped senders must answer as their IPv4 address.
#include <arpa/inet.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/addr6.h"
#include "collector/allow_list.h"
#include "base/datagram_sender.h"

namespace {

// The address a line starts with and its prefix length, as far as the line
// says (a line the list refused never gets here).
struct Edge {
  bool six = false;
  uint32_t v4 = 0;
  qx::Addr6 v6;
  unsigned len = 0;
};

bool line_edge(const std::string& line, Edge* e) {
  size_t b = line.find_first_not_of(" \t\r");
  if (b == std::string::npos) return false;
  size_t end = line.find_first_of(" \t\r#", b);
  std::string word = line.substr(b, end == std::string::npos ? std::string::npos : end - b);
  if (word.empty()) return false;
  const size_t slash = word.find('/');
  const std::string addr = word.substr(0, slash);
  e->six = addr.find(':') != std::string::npos;
  e->len = e->six ? 128 : 32;
  if (slash != std::string::npos) e->len = static_cast<unsigned>(atoi(word.c_str() + slash + 1));
  if (e->six) return qx::Addr6::parse(addr.c_str(), &e->v6);
  struct in_addr a {};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
  e->v4 = ntohl(a.s_addr);
  return true;
}

qx::Addr6 mapped(uint32_t v4) {
  qx::Addr6 a;
  a.b[10] = a.b[11] = 0xFF;
  for (int i = 0; i < 4; ++i) a.b[12 + i] = static_cast<uint8_t>(v4 >> (24 - 8 * i));
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // many lines make the line-by-line check quadratic
  const std::string text(reinterpret_cast<const char*>(data), size);
  AllowList whole;
  std::string err;
  if (!whole.parse(text, "fuzz", &err)) {
    if (err.rfind("fuzz:", 0) != 0 || whole.in_force()) abort();
    return 0;
  }
  // the list of each line alone, and the addresses to ask
  std::vector<AllowList> lines;
  std::vector<uint32_t> probes4 = {0, 0xFFFFFFFFu};
  std::vector<qx::Addr6> probes6(2);
  probes6[1] = probes6[1].last(0);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    AllowList one;
    if (!one.parse(line, "line", &err)) abort();  // taken whole, taken alone
    if (one.entries() == 0) continue;
    lines.push_back(std::move(one));
    Edge e;
    if (!line_edge(line, &e)) continue;
    if (e.six) {
      const qx::Addr6 lo = e.v6.cut(e.len), hi = e.v6.last(e.len);
      qx::Addr6 after;
      probes6.push_back(lo);
      probes6.push_back(hi);
      if (hi.next(&after)) probes6.push_back(after);
      // the address before lo: all ones below the lowest set bit
      qx::Addr6 before = lo;
      for (int i = 15; i >= 0; --i) {
        if (before.b[i]-- != 0) break;
      }
      if (!lo.zero()) probes6.push_back(before);
    } else if (e.len <= 32) {
      const uint32_t mask = e.len == 0 ? 0 : ~uint32_t{0} << (32 - e.len);
      const uint32_t lo = e.v4 & mask, hi = e.v4 | ~mask;
      probes4.insert(probes4.end(), {lo, hi, lo - 1, hi + 1});
    }
  }
  if (whole.entries() != lines.size()) abort();
  for (uint32_t a : probes4) {
    bool any = false;
    for (const AllowList& l : lines) any |= l.allows(a);
    if (whole.allows(a) != any) abort();
    // over a dual-stack socket the same sender arrives mapped
    if (whole.allows(DatagramSender::ipv6(mapped(a))) != any) abort();
  }
  for (const qx::Addr6& a : probes6) {
    bool any = false;
    uint32_t alias_one = 0, alias_whole = 0;
    bool aliased = false;
    for (const AllowList& l : lines) {
      any |= l.allows(a);
      aliased |= l.alias_of(a, &alias_one);
    }
    const DatagramSender s = DatagramSender::ipv6(a);
    if (s.is_ipv4()) continue;  // answered as IPv4 above
    if (whole.allows(a) != any || whole.allows(s) != any) abort();
    if (whole.alias_of(a, &alias_whole) != aliased) abort();
    if (aliased && (alias_whole != alias_one || !whole.is_alias(alias_whole) || !any)) abort();
  }
  return 0;
}
