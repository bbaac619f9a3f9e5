#include "base/allow_list.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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
    *why = "not an IPv4 or IPv6 address or prefix: " + quoted(text);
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

bool mapped_ipv4(const qx::Addr6& a) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a.b, kMapped, sizeof kMapped) == 0;
}

// An IPv6 entry ("2001:db8::7", "2001:db8::/32") into the range it covers,
// refused as the IPv4 form is. *len tells the prefix length.
bool entry_range6(const std::string& text, qx::Addr6* lo, qx::Addr6* hi, unsigned* len,
                  std::string* why) {
  const size_t slash = text.find('/');
  qx::Addr6 a;
  if (!qx::Addr6::parse(text.substr(0, slash).c_str(), &a)) {
    *why = "not an IPv4 or IPv6 address or prefix: " + quoted(text);
    return false;
  }
  *len = 128;
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 ||
        bits.find_first_not_of("0123456789") != std::string::npos || std::stoi(bits) > 128) {
      *why = "not a prefix length from 0 to 128: " + quoted(text);
      return false;
    }
    *len = static_cast<unsigned>(std::stoi(bits));
  }
  if (a.cut(*len) != a) {
    *why = "address bits set past the prefix length: " + quoted(text) + " (the network is " +
           a.cut(*len).str() + "/" + std::to_string(*len) + ")";
    return false;
  }
  *lo = a;
  *hi = a.last(*len);
  return true;
}

}  // namespace

bool AllowList::load(const std::string& path, std::string* err) {
  // read(2) refuses a directory (EISDIR), which a stream would take as empty
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return parse(text, path, err);
}

bool AllowList::parse(const std::string& text, const std::string& name, std::string* err) {
  std::vector<Range> ranges;
  std::vector<Range6> ranges6;
  std::map<qx::Addr6, uint32_t> aliases;
  std::set<uint32_t> alias_values;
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
    // the words of the line
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && blank(line[i])) ++i;
      const size_t b = i;
      while (i < line.size() && !blank(line[i])) ++i;
      if (i > b) words.push_back(line.substr(b, i - b));
    }
    if (words.empty()) continue;
    std::string why;
    const std::string entry = words[0];
    const bool alias = words.size() == 3 && words[1] == "alias";
    Range r{};
    Range6 r6{};
    unsigned len6 = 0;
    bool six = false;
    if (words.size() != 1 && !alias) {
      size_t b = line.find_first_not_of(" \t\r");
      size_t e = line.find_last_not_of(" \t\r");
      why = "one address or prefix a line, or an IPv6 address and its alias: " +
            quoted(line.substr(b, e - b + 1));
    } else if (entry.find(':') == std::string::npos) {
      entry_range(entry, &r.lo, &r.hi, &why);
      if (why.empty() && alias) why = "only an IPv6 address takes an alias: " + quoted(entry);
    } else if (entry_range6(entry, &r6.lo, &r6.hi, &len6, &why)) {
      six = true;
      if (mapped_ipv4(r6.lo) && len6 >= 96) {
        // an IPv4 sender is unmapped before it is looked up: list it as one
        six = false;
        r.lo = static_cast<uint32_t>(r6.lo.b[12]) << 24 | static_cast<uint32_t>(r6.lo.b[13]) << 16 |
               static_cast<uint32_t>(r6.lo.b[14]) << 8 | r6.lo.b[15];
        r.hi = static_cast<uint32_t>(r6.hi.b[12]) << 24 | static_cast<uint32_t>(r6.hi.b[13]) << 16 |
               static_cast<uint32_t>(r6.hi.b[14]) << 8 | r6.hi.b[15];
        if (alias) why = "only an IPv6 address takes an alias: " + quoted(entry);
      }
    }
    if (why.empty() && alias) {
      struct in_addr a {};
      if (len6 != 128) {
        why = "an alias names one IPv6 address, not a prefix: " + quoted(entry);
      } else if (inet_pton(AF_INET, words[2].c_str(), &a) != 1) {
        why = "an alias is an IPv4 address: " + quoted(words[2]);
      } else {
        const uint32_t v = ntohl(a.s_addr);
        auto known = aliases.find(r6.lo);
        if (known != aliases.end()) {
          why = entry + " has an alias already: " + quoted(words[2]);
        } else if (!alias_values.insert(v).second) {
          why = "alias " + words[2] + " given to two IPv6 addresses";
        } else {
          aliases[r6.lo] = v;
        }
      }
    }
    if (!why.empty()) {
      *err = name + ":" + std::to_string(line_no) + ": " + why;
      return false;
    }
    if (six)
      ranges6.push_back(r6);
    else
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
  std::sort(ranges6.begin(), ranges6.end(),
            [](const Range6& x, const Range6& y) { return x.lo < y.lo; });
  std::vector<Range6> merged6;
  for (const Range6& r : ranges6) {
    qx::Addr6 after;
    if (!merged6.empty() &&
        (!merged6.back().hi.next(&after) || !(after < r.lo))) {  // overlapping or adjacent
      if (merged6.back().hi < r.hi) merged6.back().hi = r.hi;
    } else {
      merged6.push_back(r);
    }
  }
  ranges_ = std::move(merged);
  ranges6_ = std::move(merged6);
  aliases_ = std::move(aliases);
  alias_values_ = std::move(alias_values);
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

bool AllowList::allows(const qx::Addr6& addr) const {
  auto it = std::upper_bound(ranges6_.begin(), ranges6_.end(), addr,
                             [](const qx::Addr6& a, const Range6& r) { return a < r.lo; });
  return it != ranges6_.begin() && !((it - 1)->hi < addr);
}

bool AllowList::alias_of(const qx::Addr6& addr, uint32_t* alias) const {
  auto it = aliases_.find(addr);
  if (it == aliases_.end()) return false;
  *alias = it->second;
  return true;
}
