// Index over the rules of one side of a rule table: answers "the first
// rule, at or after position `from` in file order, whose box contains this
// point" without scanning the table.
//
// A rule is a box of inclusive ranges in three dimensions: address, port and
// protocol. The index is a cascade of segment trees. The top tree is built
// over the dimension in which the rules are narrowest (customer prefixes:
// the address; service-port rules over all addresses: the port); a node of
// it holding many rules is refined by a tree over the next most selective
// dimension, and so on. A rule sits in the canonical cover of its range in
// each tree (O(log n) nodes), every node keeps its rules in file order, and
// a query walks one root-to-leaf path per tree it reaches, keeping the
// smallest position found and skipping every node that cannot beat it.
// Refinements are built only while a memory budget proportional to the rule
// count lasts, so 50000 wildly overlapping rules stay bounded; where the
// budget ran out a node's list is scanned instead, which is slower but still
// exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx_rules {

constexpr int kDims = 3;  // address, port, protocol

struct RuleBox {
  uint32_t lo[kDims];
  uint32_t hi[kDims];
  bool contains(const uint32_t* pt) const {
    return pt[0] - lo[0] <= hi[0] - lo[0] && pt[1] - lo[1] <= hi[1] - lo[1] &&
           pt[2] - lo[2] <= hi[2] - lo[2];
  }
  bool valid() const { return lo[0] <= hi[0] && lo[1] <= hi[1] && lo[2] <= hi[2]; }
};

class RuleIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  // The values flows carry: any address, 16-bit ports, 8-bit protocols.
  static constexpr uint32_t kUsualMax[kDims] = {UINT32_MAX, 65535, 255};

  // Indexes boxes[0 .. n-1]; the position in the vector is the rule's
  // position in file order. Boxes with an empty range never match (a rule
  // for the other side is given as such a box).
  void build(std::vector<RuleBox> boxes);
  void clear();
  bool empty() const { return levels_.empty(); }

  // Smallest position >= from whose box contains pt, or kNone.
  uint32_t first(const uint32_t* pt, uint32_t from) const {
    if (levels_.empty()) return kNone;
    return query(0, pt, from, kNone, pt[1] <= kUsualMax[1] && pt[2] <= kUsualMax[2]);
  }

  size_t memory_bytes() const;

 private:
  struct Level {
    int dim = 0;
    uint32_t size = 0;            // leaves, a power of two
    std::vector<uint32_t> pts;    // start of each elementary interval, ascending
    std::vector<uint32_t> sample;  // every 16th of pts, searched first
    std::vector<uint32_t> offs;   // node -> [offs[node], offs[node+1]) in items
    // Rule positions, ascending within a node. The top bit marks a rule whose
    // ranges take in every usual value of the dimensions this tree and its
    // ancestors do not decide: for a usual point it matches without a look
    // at its box.
    std::vector<uint32_t> items;
    std::vector<int32_t> nested;  // node -> refining level or -1; empty if none
  };

  uint32_t query(int lv, const uint32_t* pt, uint32_t from, uint32_t best, bool usual) const;
  // Builds a level over ids (ascending) in the most selective dimension of
  // `dims` (a bit set) that separates them; -1 when none does (unless forced).
  int build_level(unsigned dims, const std::vector<uint32_t>& ids, bool force);
  static size_t level_words(const Level& L);

  std::vector<RuleBox> boxes_;
  std::vector<Level> levels_;
};

}  // namespace qx_rules
