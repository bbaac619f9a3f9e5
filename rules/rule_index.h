// Index over the rules of one rule table: answers "the first rule, at or
// after position `from` in file order, whose box contains this point"
// without scanning the table.
//
// A rule is a box of inclusive ranges in four dimensions: side (0 source,
// 1 destination; a rule for either side spans both), address, port and
// protocol. The index is a cascade of segment trees: one over the side, each
// big node of it refined by a tree over the address, big address nodes by a
// tree over the port, big port nodes by a tree over the protocol. A rule sits
// in the canonical cover of its range in each tree (O(log n) nodes), every
// node keeps its rules in file order, and a query walks one root-to-leaf path
// per tree, taking the smallest position found. Refinements are only built
// while a memory budget proportional to the rule count lasts, so 50000 wildly
// overlapping rules stay bounded; where the budget ran out a node's list is
// scanned instead, which is slower but still exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx_rules {

constexpr int kDims = 4;  // side, address, port, protocol

struct RuleBox {
  uint32_t lo[kDims];
  uint32_t hi[kDims];
  bool contains(const uint32_t* pt) const {
    for (int d = 0; d < kDims; ++d)
      if (pt[d] - lo[d] > hi[d] - lo[d]) return false;
    return true;
  }
  bool valid() const {
    for (int d = 0; d < kDims; ++d)
      if (lo[d] > hi[d]) return false;
    return true;
  }
};

class RuleIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Indexes boxes[0 .. n-1]; the position in the vector is the rule's
  // position in file order. Boxes with an empty range never match.
  void build(std::vector<RuleBox> boxes);
  void clear();

  // Smallest position >= from whose box contains pt, or kNone.
  uint32_t first(const uint32_t* pt, uint32_t from) const {
    if (levels_.empty()) return kNone;
    return query(0, pt, from, kNone);
  }

  size_t memory_bytes() const;

 private:
  struct Level {
    int dim = 0;
    uint32_t size = 0;              // leaves, a power of two
    std::vector<uint32_t> pts;      // start of each elementary interval, ascending
    std::vector<uint32_t> offs;     // node -> [offs[node], offs[node+1]) in items
    std::vector<uint32_t> items;    // rule positions, ascending within a node
    std::vector<int32_t> nested;    // node -> refining level, or -1
  };

  uint32_t query(int lv, const uint32_t* pt, uint32_t from, uint32_t best) const;
  // Builds a level over ids (ascending) in dimension dim or a later one that
  // actually separates them; returns its number or -1.
  int build_level(int dim, const std::vector<uint32_t>& ids);
  size_t level_words(const Level& L) const;

  std::vector<RuleBox> boxes_;
  std::vector<Level> levels_;
};

}  // namespace qx_rules
