#include "base/allow_list.h"

#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// An entry as messages quote it: a runaway line is cut short.
std::string quoted(const std::string& text) {
  return "'" + (text.size() > 60 ? text.substr(0, 60) + "..." : text) + "'";
}

// "A.B.C.D" or "A.B.C.D/N" into the range it covers. A prefix with bits set
// past its length is refused: "10.1.2.3/8" is more likely a typing error
// than a wish to allow all of 10.0.0.0/8.
bool entry_range(const std::string& text, uint32_t* lo, uint32_t* hi, std::string* why) {
  const size_t slash = text.find('/');
  const std::string addr = text.substr(0, slash);
  struct in_addr a {};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) {
    *why = "not an IPv4 address or prefix: " + quoted(text);
    return false;
  }
  const uint32_t host = ntohl(a.s_addr);
  int len = 32;
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 2 ||
        bits.find_first_not_of("0123456789") != std::string::npos || std::stoi(bits) > 32) {
      *why = "not a prefix length from 0 to 32: " + quoted(text);
      return false;
    }
    len = std::stoi(bits);
  }
  const uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
  if ((host & ~mask) != 0) {
    char net[INET_ADDRSTRLEN];
    struct in_addr n {};
    n.s_addr = htonl(host & mask);
    inet_ntop(AF_INET, &n, net, sizeof net);
    *why = "address bits set past the prefix length: " + quoted(text) + " (the network is " + net +
           "/" + std::to_string(len) + ")";
    return false;
  }
  *lo = host & mask;
  *hi = host | ~mask;
  return true;
}

}  // namespace

bool AllowList::load(const std::string& path, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  return parse(text.str(), path, err);
}

bool AllowList::parse(const std::string& text, const std::string& name, std::string* err) {
  std::vector<Range> ranges;
  size_t entries = 0;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    line = line.substr(0, line.find('#'));
    size_t b = 0, e = line.size();
    while (b < e && blank(line[b])) ++b;
    while (e > b && blank(line[e - 1])) --e;
    if (b == e) continue;
    const std::string entry = line.substr(b, e - b);
    Range r{};
    std::string why;
    if (entry.find_first_of(" \t") != std::string::npos)
      why = "one address or prefix a line: " + quoted(entry);
    else
      entry_range(entry, &r.lo, &r.hi, &why);
    if (!why.empty()) {
      *err = name + ":" + std::to_string(line_no) + ": " + why;
      return false;
    }
    ranges.push_back(r);
    ++entries;
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& x, const Range& y) { return x.lo < y.lo; });
  // Merge overlapping and adjacent ranges: fewer steps for each check.
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    if (!merged.empty() && (merged.back().hi == UINT32_MAX || r.lo <= merged.back().hi + 1)) {
      merged.back().hi = std::max(merged.back().hi, r.hi);
    } else {
      merged.push_back(r);
    }
  }
  ranges_ = std::move(merged);
  entries_ = entries;
  in_force_ = true;
  return true;
}

bool AllowList::allows(uint32_t addr) const {
  // the last range starting at or below addr
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), addr,
                             [](uint32_t a, const Range& r) { return a < r.lo; });
  return it != ranges_.begin() && addr <= (it - 1)->hi;
}
