// The exporters a collector takes datagrams from: IPv4 and IPv6 addresses
// and CIDR prefixes read from a file at start-up, and aliases that give an
// IPv6 exporter the 32-bit identity its dump headers and statistics lines
// carry. Datagrams from any other source are dropped before they are
// decoded. The entries are kept as sorted, merged address ranges, so that a
// check is one binary search over a few ranges.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/addr6.h"
#include "base/datagram_sender.h"

class AllowList {
 public:
  // Reads the file: one entry a line, an address ("192.0.2.7",
  // "2001:db8::7"), a prefix ("192.0.2.0/24", "2001:db8::/32") or an IPv6
  // address with its alias ("2001:db8::7 alias 10.255.0.7", which also
  // lists the address); blanks around it, blank lines and "#" comments
  // (whole lines or after an entry) are allowed. IPv4-mapped IPv6 entries
  // ("::ffff:192.0.2.7") are their IPv4 entries. False with "FILE:LINE: why"
  // (or "FILE: why" when it cannot be read, a directory among them) in
  // *err; the list is then unchanged.
  bool load(const std::string& path, std::string* err);
  // The same for text already read; name stands for the file in messages.
  bool parse(const std::string& text, const std::string& name, std::string* err);

  // A list was loaded; without one every source is allowed.
  bool in_force() const { return in_force_; }
  // addr (host order) is in the list.
  bool allows(uint32_t addr) const;
  bool allows(const qx::Addr6& addr) const;
  bool allows(const DatagramSender& s) const {
    return s.is_ipv4() ? allows(s.v4) : allows(s.v6);
  }
  // Entries read (addresses, prefixes and aliases, before merging).
  size_t entries() const { return entries_; }

  // The alias given to an IPv6 address (host order), if any.
  bool alias_of(const qx::Addr6& addr, uint32_t* alias) const;
  // Some IPv6 address has this alias.
  bool is_alias(uint32_t addr) const { return alias_values_.count(addr) != 0; }
  bool has_aliases() const { return !aliases_.empty(); }

 private:
  struct Range {
    uint32_t lo, hi;
  };
  struct Range6 {
    qx::Addr6 lo, hi;
  };
  struct Draft;
  // One line's entry into d; why it is refused, or "".
  static std::string read_entry(const std::vector<std::string>& words, const std::string& line,
                                Draft* d);
  static std::string read_alias(const std::string& entry, const qx::Addr6& addr, unsigned len6,
                                const std::string& alias, Draft* d);
  static std::vector<Range> merged(std::vector<Range> ranges);
  static std::vector<Range6> merged(std::vector<Range6> ranges);

  std::vector<Range> ranges_;    // sorted by lo, disjoint, not adjacent
  std::vector<Range6> ranges6_;  // the same for IPv6
  std::map<qx::Addr6, uint32_t> aliases_;
  std::set<uint32_t> alias_values_;
  size_t entries_ = 0;
  bool in_force_ = false;
};
