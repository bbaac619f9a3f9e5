/*
 * Builds a list of allowed sender addresses from text and answers whether an address is in it.
 * load reads a whole file with read(2) and passes the text to parse. parse splits the text into
 * lines and strips "#" comments. For each line, read_entry turns the entry into an IPv4 or IPv6
 * range and read_alias records IPv6-to-IPv4 aliases, all collected in a Draft. Only when every
 * line is accepted are the ranges sorted, merged and moved into the members, so a refused file
 * leaves the previous list untouched; the allows overloads then binary-search the merged ranges.
 */
#include "collector/allow_list.h"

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
  // Long text is cut at 60 characters, so a 100-character line is shown as its first 60 followed
  // by "...".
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
    // At most two digits are checked before stoi, so stoi never sees a number it cannot hold; "/",
    // "/033" and "/33" are all refused.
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

// True when the first twelve bytes are ten zeros and two 0xFF, the ::ffff:0:0/96 form that carries
// an IPv4 address in its last four bytes.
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
  // The entry is refused when cut(*len) differs from the address, and the message quotes cut's
  // result as the network; last(*len) gives the top of the range.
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
  // Reads until read returns 0; a call interrupted by a signal (EINTR) is retried, and any other
  // error closes the descriptor and reports the path with strerror.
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

namespace {

// The words of a line, blanks between them.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  // Runs of blanks (space, tab, carriage return) separate words, so a line ending in "\r\n" yields
  // no stray "\r" word and a blank line yields none.
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && blank(line[i])) ++i;
    const size_t b = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > b) words.push_back(line.substr(b, i - b));
  }
  return words;
}

uint32_t ipv4_of_mapped(const qx::Addr6& a) {
  return static_cast<uint32_t>(a.b[12]) << 24 | static_cast<uint32_t>(a.b[13]) << 16 |
         static_cast<uint32_t>(a.b[14]) << 8 | a.b[15];
}

}  // namespace

// What parse has read so far; taken over by the list only when every line
// was read.
struct AllowList::Draft {
  std::vector<Range> ranges;
  std::vector<Range6> ranges6;
  std::map<qx::Addr6, uint32_t> aliases;
  std::set<uint32_t> alias_values;
  size_t entries = 0;
};

// Each IPv6 address takes at most one alias, and each IPv4 value names at most one IPv6 address;
// the two checks keep aliases one-to-one.
std::string AllowList::read_alias(const std::string& entry, const qx::Addr6& addr, unsigned len6,
                                  const std::string& alias, Draft* d) {
  struct in_addr a {};
  if (len6 != 128) return "an alias names one IPv6 address, not a prefix: " + quoted(entry);
  if (inet_pton(AF_INET, alias.c_str(), &a) != 1)
    return "an alias is an IPv4 address: " + quoted(alias);
  if (d->aliases.count(addr) != 0) return entry + " has an alias already: " + quoted(alias);
  const uint32_t v = ntohl(a.s_addr);
  if (!d->alias_values.insert(v).second) return "alias " + alias + " given to two IPv6 addresses";
  d->aliases[addr] = v;
  return "";
}

std::string AllowList::read_entry(const std::vector<std::string>& words, const std::string& line,
                                  Draft* d) {
  const std::string& entry = words[0];
  // Exactly three words with "alias" in the middle make an alias line; any other count besides one
  // is refused, quoting the line trimmed of surrounding blanks.
  const bool alias = words.size() == 3 && words[1] == "alias";
  if (words.size() != 1 && !alias) {
    size_t b = line.find_first_not_of(" \t\r");
    size_t e = line.find_last_not_of(" \t\r");
    return "one address or prefix a line, or an IPv6 address and its alias: " +
           quoted(line.substr(b, e - b + 1));
  }
  std::string why;
  Range r{};
  Range6 r6{};
  unsigned len6 = 0;
  bool six = false;
  // An entry without ":" is IPv4; entry_range's result is read through why alone, which stays
  // empty only on success.
  if (entry.find(':') == std::string::npos) {
    entry_range(entry, &r.lo, &r.hi, &why);
    if (why.empty() && alias) why = "only an IPv6 address takes an alias: " + quoted(entry);
  } else if (entry_range6(entry, &r6.lo, &r6.hi, &len6, &why)) {
    six = true;
    if (mapped_ipv4(r6.lo) && len6 >= 96) {
      // an IPv4 sender is unmapped before it is looked up: list it as one
      six = false;
      r.lo = ipv4_of_mapped(r6.lo);
      r.hi = ipv4_of_mapped(r6.hi);
      if (alias) why = "only an IPv6 address takes an alias: " + quoted(entry);
    }
  }
  // Reached only for a true IPv6 entry, since every IPv4 path with an alias has already set why;
  // the aliased address is listed as a range too.
  if (why.empty() && alias) why = read_alias(entry, r6.lo, len6, words[2], d);
  if (!why.empty()) return why;
  if (six)
    d->ranges6.push_back(r6);
  else
    d->ranges.push_back(r);
  ++d->entries;
  return "";
}

// Overlapping and adjacent ranges merged: fewer steps for each check.
std::vector<AllowList::Range> AllowList::merged(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& x, const Range& y) { return x.lo < y.lo; });
  std::vector<Range> out;
  for (const Range& r : ranges) {
    // In lo order, each range extends the last output range or starts a new one: [10,20] and
    // [21,30] merge into [10,30] because 21 <= 20 + 1. When the last hi is UINT32_MAX, hi + 1
    // would wrap to 0, so that case merges outright.
    if (!out.empty() && (out.back().hi == UINT32_MAX || r.lo <= out.back().hi + 1)) {
      out.back().hi = std::max(out.back().hi, r.hi);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<AllowList::Range6> AllowList::merged(std::vector<Range6> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const Range6& x, const Range6& y) { return x.lo < y.lo; });
  std::vector<Range6> out;
  for (const Range6& r : ranges) {
    qx::Addr6 after;
    // When next gives no address after hi, nothing can lie past it and the range is merged;
    // otherwise it merges when r.lo is not above hi's successor.
    if (!out.empty() && (!out.back().hi.next(&after) || !(after < r.lo))) {  // overlapping or adjacent
      if (out.back().hi < r.hi) out.back().hi = r.hi;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

bool AllowList::parse(const std::string& text, const std::string& name, std::string* err) {
  Draft d;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    line = line.substr(0, line.find('#'));
    const std::vector<std::string> words = words_of(line);
    if (words.empty()) continue;
    if (std::string why = read_entry(words, line, &d); !why.empty()) {
      *err = name + ":" + std::to_string(line_no) + ": " + why;
      return false;
    }
  }
  // Members are replaced only here, after every line was accepted; an error return above leaves
  // the previous list and in_force_ as they were.
  ranges_ = merged(std::move(d.ranges));
  ranges6_ = merged(std::move(d.ranges6));
  aliases_ = std::move(d.aliases);
  alias_values_ = std::move(d.alias_values);
  entries_ = d.entries;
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
