// The exporters a collector takes datagrams from: IPv4 addresses and CIDR
// prefixes read from a file at start-up. Datagrams from any other source are
// dropped before they are decoded. The entries are kept as sorted, merged
// address ranges, so that a check is one binary search over a few ranges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class AllowList {
 public:
  // Reads the file: one address ("192.0.2.7") or prefix ("192.0.2.0/24")
  // a line; blanks around it, blank lines and "#" comments (whole lines or
  // after an entry) are allowed. False with "FILE:LINE: why" (or "FILE: why"
  // when it cannot be read) in *err; the list is then unchanged.
  bool load(const std::string& path, std::string* err);
  // The same for text already read; name stands for the file in messages.
  bool parse(const std::string& text, const std::string& name, std::string* err);

  // A list was loaded; without one every source is allowed.
  bool in_force() const { return in_force_; }
  // addr (host order) is in the list.
  bool allows(uint32_t addr) const;
  // Entries read (addresses and prefixes, before merging).
  size_t entries() const { return entries_; }

 private:
  struct Range {
    uint32_t lo, hi;
  };
  std::vector<Range> ranges_;  // sorted by lo, disjoint, not adjacent
  size_t entries_ = 0;
  bool in_force_ = false;
};
