#include "rules/rule_index.h"

#include <algorithm>
#include <queue>
#include <tuple>

namespace qx_rules {
namespace {

// Nodes holding fewer rules than this are scanned; refining them costs more
// than it saves.
constexpr uint32_t kRefineMin = 8;

// Refinements may use this many 32-bit words per indexed rule (plus a small
// constant). One full refinement of every rule costs about 2 log2(2n) words
// per rule, so this allows one complete extra level and some more.
constexpr size_t kBudgetPerRule = 48;
constexpr size_t kBudgetBase = 1 << 16;

bool separates(const std::vector<RuleBox>& boxes, int dim, const std::vector<uint32_t>& ids) {
  const RuleBox& a = boxes[ids.front()];
  for (uint32_t id : ids) {
    const RuleBox& b = boxes[id];
    if (b.lo[dim] != a.lo[dim] || b.hi[dim] != a.hi[dim]) return true;
  }
  return false;
}

// Calls f(node) for the canonical cover of leaves [l, r] in a bottom-up
// segment tree of `size` leaves.
template <typename F>
void for_cover(size_t size, size_t l, size_t r, F f) {
  for (l += size, r += size + 1; l < r; l >>= 1, r >>= 1) {
    if (l & 1) f(l++);
    if (r & 1) f(--r);
  }
}

size_t leaf_of(const std::vector<uint32_t>& pts, uint32_t x) {
  return static_cast<size_t>(std::upper_bound(pts.begin(), pts.end(), x) - pts.begin()) - 1;
}

}  // namespace

void RuleIndex::clear() {
  boxes_.clear();
  boxes_.shrink_to_fit();
  levels_.clear();
  levels_.shrink_to_fit();
}

size_t RuleIndex::level_words(const Level& L) const {
  return L.pts.size() + L.offs.size() + L.items.size() + L.nested.size();
}

size_t RuleIndex::memory_bytes() const {
  size_t words = 0;
  for (const Level& L : levels_) words += level_words(L);
  return words * sizeof(uint32_t) + boxes_.size() * sizeof(RuleBox);
}

int RuleIndex::build_level(int dim, const std::vector<uint32_t>& ids) {
  // Skip dimensions in which all these rules have the same range: a tree
  // over them would keep every rule in one node.
  while (dim < kDims - 1 && !separates(boxes_, dim, ids)) ++dim;
  if (!separates(boxes_, dim, ids) && !levels_.empty()) return -1;

  Level L;
  L.dim = dim;
  L.pts.reserve(2 * ids.size() + 1);
  L.pts.push_back(0);
  for (uint32_t id : ids) {
    L.pts.push_back(boxes_[id].lo[dim]);
    if (boxes_[id].hi[dim] != UINT32_MAX) L.pts.push_back(boxes_[id].hi[dim] + 1);
  }
  std::sort(L.pts.begin(), L.pts.end());
  L.pts.erase(std::unique(L.pts.begin(), L.pts.end()), L.pts.end());
  size_t size = 1;
  while (size < L.pts.size()) size <<= 1;
  L.size = static_cast<uint32_t>(size);

  std::vector<std::pair<uint32_t, uint32_t>> leaves(ids.size());
  L.offs.assign(2 * size + 1, 0);
  for (size_t k = 0; k < ids.size(); ++k) {
    const RuleBox& b = boxes_[ids[k]];
    leaves[k] = {static_cast<uint32_t>(leaf_of(L.pts, b.lo[dim])),
                 static_cast<uint32_t>(leaf_of(L.pts, b.hi[dim]))};
    for_cover(size, leaves[k].first, leaves[k].second, [&](size_t node) { ++L.offs[node + 1]; });
  }
  for (size_t node = 1; node <= 2 * size; ++node) L.offs[node] += L.offs[node - 1];
  L.items.resize(L.offs[2 * size]);
  std::vector<uint32_t> fill(L.offs.begin(), L.offs.end() - 1);
  for (size_t k = 0; k < ids.size(); ++k)
    for_cover(size, leaves[k].first, leaves[k].second,
              [&](size_t node) { L.items[fill[node]++] = ids[k]; });
  L.nested.assign(2 * size, -1);

  levels_.push_back(std::move(L));
  return static_cast<int>(levels_.size() - 1);
}

void RuleIndex::build(std::vector<RuleBox> boxes) {
  levels_.clear();
  boxes_ = std::move(boxes);
  std::vector<uint32_t> ids;
  for (uint32_t k = 0; k < boxes_.size(); ++k)
    if (boxes_[k].valid()) ids.push_back(k);
  if (ids.empty()) return;
  build_level(0, ids);

  // Refine the biggest nodes first, while the budget lasts.
  const size_t budget = kBudgetPerRule * ids.size() + kBudgetBase;
  size_t used = 0;
  using Cand = std::tuple<uint32_t, int, uint32_t>;  // rules in node, level, node
  std::priority_queue<Cand> todo;
  auto enqueue = [&](int lv) {
    const Level& L = levels_[lv];
    if (L.dim >= kDims - 1) return;
    for (uint32_t node = 1; node < 2 * L.size; ++node) {
      uint32_t n = L.offs[node + 1] - L.offs[node];
      if (n >= kRefineMin) todo.emplace(n, lv, node);
    }
  };
  enqueue(0);
  while (!todo.empty()) {
    auto [n, lv, node] = todo.top();
    todo.pop();
    const Level& L = levels_[lv];
    std::vector<uint32_t> sub(L.items.begin() + L.offs[node], L.items.begin() + L.offs[node + 1]);
    const int dim = L.dim;
    int nl = build_level(dim + 1, sub);
    if (nl < 0) continue;
    size_t cost = level_words(levels_[nl]);
    if (used + cost > budget) {
      levels_.pop_back();
      break;
    }
    used += cost;
    levels_[lv].nested[node] = nl;
    enqueue(nl);
  }
}

uint32_t RuleIndex::query(int lv, const uint32_t* pt, uint32_t from, uint32_t best) const {
  const Level& L = levels_[lv];
  const size_t leaf = leaf_of(L.pts, pt[L.dim]);
  const uint32_t* items = L.items.data();
  for (size_t node = leaf + L.size; node != 0; node >>= 1) {
    const uint32_t* it = items + L.offs[node];
    const uint32_t* end = items + L.offs[node + 1];
    if (it == end || *it >= best || end[-1] < from) continue;
    if (L.nested[node] >= 0) {
      best = query(L.nested[node], pt, from, best);
      continue;
    }
    if (*it < from) it = std::lower_bound(it, end, from);
    for (; it != end && *it < best; ++it) {
      if (boxes_[*it].contains(pt)) {
        best = *it;
        break;
      }
    }
  }
  return best;
}

}  // namespace qx_rules
