// The alert state of the baseline: the header fields the last judgement
// raised, waiting for the next dump, and the operator events with the state
// the stats file shows.
#pragma once

#include <vector>

#include "baseline/alert_events.h"
#include "format/dump_records.h"

class AlertState {
 public:
  // The transaction ("SH"/"SL") and traffic ("BH"/"BL") header fields:
  // count, mean, deviation and the fold of the band that was left.
  void transactions_high(double count, double mean, double deviation, double fold);
  void transactions_low(double count, double mean, double deviation, double fold);
  void traffic_high(double bytes, double mean, double deviation, double fold);
  void traffic_low(double bytes, double mean, double deviation, double fold);

  // The fields the next dump adds (side none: that measure adds none).
  const DumpAlert& transactions() const { return entry_; }
  const DumpAlert& traffic() const { return traffic_; }
  // 1 above, -1 below, 0 none.
  int transactions_side() const { return side_of(entry_); }
  int traffic_side() const { return side_of(traffic_); }

  // The pending fields into *entry and *traffic (left alone when none),
  // then none pending.
  void take_header(DumpAlert* entry, DumpAlert* traffic);
  // Pending fields as given.
  void set_header(const DumpAlert& entry, const DumpAlert& traffic) {
    entry_ = entry;
    traffic_ = traffic;
  }
  void clear_header() { entry_ = traffic_ = DumpAlert{}; }

  // Operator events (see AlertTracker).
  void judge(int64_t t, const AlertTracker::Measure& traffic, int traffic_side,
             const AlertTracker::Measure& transactions, int transactions_side, int rule_set,
             bool partial) {
    tracker_.judge(t, traffic, traffic_side, transactions, transactions_side, rule_set, partial);
  }
  void rule_switch(int64_t t, int before, int after) { tracker_.rule_switch(t, before, after); }
  std::vector<AlertEvent> take_events() { return tracker_.take_events(); }
  const AlertStatus& status() const { return tracker_.status(); }

 private:
  static int side_of(const DumpAlert& a) {
    return a.side == DumpAlert::high ? 1 : a.side == DumpAlert::low ? -1 : 0;
  }
  DumpAlert entry_;
  DumpAlert traffic_;
  AlertTracker tracker_;
};
