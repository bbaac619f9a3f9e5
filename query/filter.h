// Filter expressions over transactions, in the words nfdump and tcpdump
// users know:
//
//   src net 10.0.0.0/8 and (dst port 443 or proto udp) and not bytes < 1M
//
// Primitives: [src|dst] host|ip ADDR, [src|dst] net ADDR/LEN, [src|dst] port
// [OP] N, proto tcp|udp|icmp|N, [in|out] if N, [src|dst] as N, nexthop ADDR,
// bytes|packets|flows|duration|tos [OP] N[k|M|G], any. OP is one of
// = == != > < >= <= eq ne gt lt ge le. Combined with and/&&, or/||, not/!,
// and parentheses; "not" binds tightest, then "and", then "or". Parentheses
// and "not" nest at most kMaxFilterDepth levels.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "query/flow.h"

namespace query {

struct FilterNode;

inline constexpr int kMaxFilterDepth = 256;

class Filter {
 public:
  Filter();
  ~Filter();
  Filter(Filter&&) noexcept;
  Filter& operator=(Filter&&) noexcept;
  // Parses text; on failure returns false and *error names the offending
  // word and its position.
  bool parse(const std::string& text, std::string* error);
  bool matches(const Flow& f) const;
  bool empty() const { return root_ == nullptr; }

 private:
  std::unique_ptr<FilterNode> root_;
};

}  // namespace query
