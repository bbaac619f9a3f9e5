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
// constant). One full refinement of every rule costs a few words per
// elementary interval plus about 2 log2(2n) words per rule, so this allows
// one complete extra level and some more.
constexpr size_t kBudgetPerRule = 48;
constexpr size_t kBudgetBase = 1 << 16;

// Value range a dimension is judged against when ranking selectivity: the
// whole address space, the 16-bit ports, the 8-bit protocols (wider if the
// rules themselves go beyond).
constexpr double kDomain[kDims] = {4294967296.0, 65536.0, 256.0};

// Calls f(node) for the canonical cover of leaves [l, r] in a bottom-up
// segment tree of `size` leaves.
template <typename F>
void for_cover(size_t size, size_t l, size_t r, F f) {
  for (l += size, r += size + 1; l < r; l >>= 1, r >>= 1) {
    if (l & 1) f(l++);
    if (r & 1) f(--r);
  }
}

constexpr uint32_t kFlag = 0x80000000u;  // rule positions stay below 2^31
constexpr uint32_t kIdMask = ~kFlag;
constexpr size_t kSampleStep = 16;  // one cache line of interval starts

size_t leaf_of(const std::vector<uint32_t>& pts, uint32_t x) {
  return static_cast<size_t>(std::upper_bound(pts.begin(), pts.end(), x) - pts.begin()) - 1;
}

// The same, through the sample of every 16th start: the sample is small
// enough to stay cached, and the final search touches one cache line.
size_t leaf_of(const std::vector<uint32_t>& pts, const std::vector<uint32_t>& sample,
               uint32_t x) {
  if (sample.empty()) return leaf_of(pts, x);
  const size_t j =
      static_cast<size_t>(std::upper_bound(sample.begin(), sample.end(), x) - sample.begin()) - 1;
  const uint32_t* base = pts.data() + j * kSampleStep;
  const uint32_t* end = pts.data() + std::min(pts.size(), (j + 1) * kSampleStep);
  return static_cast<size_t>(std::upper_bound(base, end, x) - pts.data()) - 1;
}

}  // namespace

void RuleIndex::clear() {
  boxes_.clear();
  boxes_.shrink_to_fit();
  levels_.clear();
  levels_.shrink_to_fit();
}

size_t RuleIndex::level_words(const Level& L) {
  return L.pts.size() + L.sample.size() + L.offs.size() + L.items.size() + L.nested.size();
}

size_t RuleIndex::memory_bytes() const {
  size_t words = 0;
  for (const Level& L : levels_) words += level_words(L);
  return words * sizeof(uint32_t) + boxes_.size() * sizeof(RuleBox);
}

int RuleIndex::build_level(unsigned dims, const std::vector<uint32_t>& ids, bool force) {
  // Pick the dimension in which these rules are narrowest on average; a
  // dimension in which they all have the same range cannot separate them.
  int dim = -1;
  double best_cover = 0;
  for (int d = 0; d < kDims; ++d) {
    if (!(dims & (1u << d))) continue;
    const RuleBox& a = boxes_[ids.front()];
    bool same = true;
    double domain = kDomain[d], sum = 0;
    for (uint32_t id : ids) {
      const RuleBox& b = boxes_[id];
      same = same && b.lo[d] == a.lo[d] && b.hi[d] == a.hi[d];
      domain = std::max(domain, static_cast<double>(b.hi[d]) + 1);
    }
    if (same) continue;
    for (uint32_t id : ids) sum += static_cast<double>(boxes_[id].hi[d]) - boxes_[id].lo[d] + 1;
    const double cover = sum / domain;
    if (dim < 0 || cover < best_cover) {
      dim = d;
      best_cover = cover;
    }
  }
  if (dim < 0) {
    if (!force) return -1;
    dim = 0;
  }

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
  if (L.pts.size() > 4 * kSampleStep)
    for (size_t k = 0; k < L.pts.size(); k += kSampleStep) L.sample.push_back(L.pts[k]);
  size_t size = 1;
  while (size < L.pts.size()) size <<= 1;
  L.size = static_cast<uint32_t>(size);

  // Dimensions neither this tree nor its ancestors decide.
  const unsigned open = dims & ~(1u << dim);
  auto takes_usual = [&](const RuleBox& b) {
    for (int d = 0; d < kDims; ++d)
      if ((open & (1u << d)) && (b.lo[d] != 0 || b.hi[d] < kUsualMax[d])) return false;
    return true;
  };

  std::vector<std::pair<uint32_t, uint32_t>> leaves(ids.size());
  L.offs.assign(2 * size + 1, 0);
  for (size_t k = 0; k < ids.size(); ++k) {
    const RuleBox& b = boxes_[ids[k]];
    size_t r = leaf_of(L.pts, b.hi[dim]);
    // Ranges reaching the last elementary interval also take the padding
    // leaves, so a range over everything sits in the root alone.
    if (r == L.pts.size() - 1) r = size - 1;
    leaves[k] = {static_cast<uint32_t>(leaf_of(L.pts, b.lo[dim])), static_cast<uint32_t>(r)};
    for_cover(size, leaves[k].first, leaves[k].second, [&](size_t node) { ++L.offs[node + 1]; });
  }
  for (size_t node = 1; node <= 2 * size; ++node) L.offs[node] += L.offs[node - 1];
  L.items.resize(L.offs[2 * size]);
  std::vector<uint32_t> fill(L.offs.begin(), L.offs.end() - 1);
  for (size_t k = 0; k < ids.size(); ++k) {
    const uint32_t item = ids[k] | (takes_usual(boxes_[ids[k]]) ? kFlag : 0);
    for_cover(size, leaves[k].first, leaves[k].second,
              [&](size_t node) { L.items[fill[node]++] = item; });
  }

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
  const unsigned all_dims = (1u << kDims) - 1;
  build_level(all_dims, ids, true);

  // Refine the biggest nodes first, while the budget lasts. A refinement
  // uses the dimensions its ancestors did not.
  const size_t budget = kBudgetPerRule * ids.size() + kBudgetBase;
  size_t used = 0;
  using Cand = std::tuple<uint32_t, int, uint32_t, unsigned>;  // rules, level, node, dims left
  std::priority_queue<Cand> todo;
  auto enqueue = [&](int lv, unsigned dims) {
    const Level& L = levels_[lv];
    const unsigned left = dims & ~(1u << L.dim);
    if (left == 0) return;
    for (uint32_t node = 1; node < 2 * L.size; ++node) {
      uint32_t n = L.offs[node + 1] - L.offs[node];
      if (n >= kRefineMin) todo.emplace(n, lv, node, left);
    }
  };
  enqueue(0, all_dims);
  while (!todo.empty()) {
    auto [n, lv, node, dims] = todo.top();
    todo.pop();
    const Level& L = levels_[lv];
    std::vector<uint32_t> sub(L.items.begin() + L.offs[node], L.items.begin() + L.offs[node + 1]);
    for (uint32_t& id : sub) id &= kIdMask;
    const int nl = build_level(dims, sub, false);
    if (nl < 0) continue;
    size_t cost = level_words(levels_[nl]);
    if (levels_[lv].nested.empty()) cost += 2 * levels_[lv].size;
    if (used + cost > budget) {
      levels_.pop_back();
      break;
    }
    used += cost;
    if (levels_[lv].nested.empty()) levels_[lv].nested.assign(2 * levels_[lv].size, -1);
    levels_[lv].nested[node] = nl;
    enqueue(nl, dims);
  }
}

uint32_t RuleIndex::query(int lv, const uint32_t* pt, uint32_t from, uint32_t best,
                          bool usual) const {
  const Level& L = levels_[lv];
  const size_t leaf = leaf_of(L.pts, L.sample, pt[L.dim]);
  const uint32_t* items = L.items.data();
  const uint32_t* offs = L.offs.data();
  const bool any_nested = !L.nested.empty();
  for (size_t node = leaf + L.size; node != 0; node >>= 1) {
    const uint32_t* it = items + offs[node];
    const uint32_t* end = items + offs[node + 1];
    if (it == end || (*it & kIdMask) >= best || (end[-1] & kIdMask) < from) continue;
    if (any_nested && L.nested[node] >= 0) {
      best = query(L.nested[node], pt, from, best, usual);
      continue;
    }
    if ((*it & kIdMask) < from)
      it = std::lower_bound(it, end, from,
                            [](uint32_t item, uint32_t f) { return (item & kIdMask) < f; });
    for (; it != end && (*it & kIdMask) < best; ++it) {
      if (((*it & kFlag) && usual) || boxes_[*it & kIdMask].contains(pt)) {
        best = *it & kIdMask;
        break;
      }
    }
  }
  return best;
}

}  // namespace qx_rules
