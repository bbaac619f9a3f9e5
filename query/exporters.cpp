/*
 * Accumulates exporter statistics per source ID and version across dump intervals. Each interval
 * is opened by begin_run, its lines are buffered by add_line, and end_run folds them into one Acc
 * per key. A later begin_run closes any interval still open. merge adds the tallies built by
 * separate readers, and rows reports the totals. An address is kept for a key only while every
 * interval it appeared in held that single line under a header NL, and all of those NLs agree.
 */
#include "query/exporters.h"

#include <algorithm>

namespace query {

void ExporterTally::begin_run(bool have_nl, uint32_t nl, bool have_pr) {
  // Closing any open run first keeps lines from running into the next interval.
  end_run();
  in_run_ = true;
  run_nl_ = have_nl;
  run_address_ = nl;
  if (have_nl && !have_pr) ++classic_runs_;
}

void ExporterTally::add_line(const ExporterRecord& e) {
  Line l{};
  l.key = {e.source_id, e.version};
  l.datagrams = e.received;
  // Both loss counts are widened to signed 64 bits before they are added.
  l.lost = static_cast<int64_t>(e.lost_before) + e.lost_within;
  l.late = e.out_of_order;
  l.stale = e.stale;
  run_.push_back(l);
}

void ExporterTally::add_address(Acc* a, bool unknown, bool have, uint32_t address) {
  if (unknown) a->address_unknown = true;
  if (!have) return;
  if (a->have_address && a->row.address != address) a->address_unknown = true;
  a->have_address = true;
  a->row.address = address;
}

void ExporterTally::end_run() {
  if (!in_run_) return;
  in_run_ = false;
  // With a single line in the interval, the header's NL (the exporter heard
  // last) is that exporter.
  bool alone = run_.size() == 1 && run_nl_;
  std::vector<Key> seen;
  bool shared = false;
  for (const Line& l : run_) {
    Acc& a = acc_[l.key];
    a.row.source_id = l.key.first;
    a.row.version = l.key.second;
    // The linear search counts an interval once per key; a repeat of the key in the same run marks
    // the run as shared.
    if (std::find(seen.begin(), seen.end(), l.key) == seen.end()) {
      seen.push_back(l.key);
      ++a.row.intervals;
    } else {
      shared = true;
    }
    a.row.datagrams += l.datagrams;
    a.row.lost += l.lost;
    a.row.late += l.late;
    a.row.stale += l.stale;
    // Alone: have the NL, unknown false. Otherwise the key is marked unknown. Example: one key
    // alone with NL 1, then alone with NL 2, becomes unknown at the mismatch check.
    add_address(&a, !alone, alone, run_address_);
    ++lines_;
    datagrams_ += l.datagrams;
  }
  if (shared) ++shared_runs_;
  run_.clear();
}

void ExporterTally::merge(const ExporterTally& other) {
  for (const auto& [k, o] : other.acc_) {
    Acc& a = acc_[k];
    a.row.source_id = k.first;
    a.row.version = k.second;
    a.row.intervals += o.row.intervals;
    a.row.datagrams += o.row.datagrams;
    a.row.lost += o.row.lost;
    a.row.late += o.row.late;
    a.row.stale += o.row.stale;
    add_address(&a, o.address_unknown, o.have_address, o.row.address);
  }
  lines_ += other.lines_;
  datagrams_ += other.datagrams_;
  classic_runs_ += other.classic_runs_;
  shared_runs_ += other.shared_runs_;
}

std::vector<ExporterRow> ExporterTally::rows(size_t top) const {
  std::vector<ExporterRow> out;
  for (const auto& [k, a] : acc_) {
    out.push_back(a.row);
    out.back().address_known = a.have_address && !a.address_unknown;
  }
  // The map iterates keys in ascending order and stable_sort keeps that order among equal
  // datagrams, so ties stay ordered by source ID, then version.
  std::stable_sort(out.begin(), out.end(),
                   [](const ExporterRow& x, const ExporterRow& y) { return x.datagrams > y.datagrams; });
  if (top != 0 && top < out.size()) out.resize(top);
  return out;
}

}  // namespace query
