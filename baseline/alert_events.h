// Turns the baseline's judgement of each step into operator events: an
// alert when a measure leaves its band (or changes side), an event when it
// returns, and one per rule switch, plus the state the stats file shows.
// Owned by the baseline, on the receive thread.
#pragma once

#include <cstdint>
#include <vector>

#include "base/alert_status.h"

class AlertTracker {
 public:
  // What a step measured and the band it was judged by.
  struct Measure {
    double value, mean, deviation, lower, upper;
  };

  // One judged step. side: -1 below, 0 inside, 1 above, as the header's
  // alert fields decide it. A partial step (the first after a start covers
  // only part of its span) changes nothing and raises nothing.
  void judge(int64_t t, const Measure& traffic, int traffic_side, const Measure& transactions,
             int transactions_side, int rule_set, bool partial);
  // A rule switch that took effect (rule sets counted from 1).
  void rule_switch(int64_t t, int before, int after);

  // Events since the last call, in the order they happened.
  std::vector<AlertEvent> take_events();
  const AlertStatus& status() const { return status_; }
  void reset() { *this = AlertTracker(); }

 private:
  void change(int64_t t, int* side, int now, const Measure& m, AlertKind high, AlertKind low,
              AlertKind normal, uint64_t* highs, uint64_t* lows);

  AlertStatus status_;
  Measure last_transactions_{};
  std::vector<AlertEvent> events_;
};
