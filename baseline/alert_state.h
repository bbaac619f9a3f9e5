// The alert state of the baseline: the header fields the last judgement
// raised, waiting for the next dump, and the operator events with the state
// the stats file shows.
#pragma once

#include <string>
#include <vector>

#include "baseline/alert_events.h"

class AlertState {
 public:
  // The transaction ("SH"/"SL") and traffic ("BH"/"BL") header fields:
  // count, mean, deviation and the fold of the band that was left.
  void transactions_high(double count, double mean, double deviation, double fold);
  void transactions_low(double count, double mean, double deviation, double fold);
  void traffic_high(double bytes, double mean, double deviation, double fold);
  void traffic_low(double bytes, double mean, double deviation, double fold);

  // 1 above, -1 below, 0 when the next dump adds no field of that measure.
  int transactions_side() const { return entry_side_; }
  int traffic_side() const { return traffic_side_; }
  const std::string& transactions_text() const { return entry_text_; }
  const std::string& traffic_text() const { return traffic_text_; }

  // The pending fields into *entry and *traffic (left alone when none),
  // then none pending.
  void take_header(std::string* entry, std::string* traffic);
  // Pending fields as given (a side of 0 adds none).
  void set_header(int entry_side, const std::string& entry, int traffic_side,
                  const std::string& traffic);
  void clear_header() { entry_side_ = traffic_side_ = 0; }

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
  int entry_side_ = 0;
  int traffic_side_ = 0;
  std::string entry_text_;
  std::string traffic_text_;
  AlertTracker tracker_;
};
