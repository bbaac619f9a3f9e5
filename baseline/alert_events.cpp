#include "baseline/alert_events.h"

void AlertTracker::change(int64_t t, int* side, int now, const Measure& m, AlertKind high,
                          AlertKind low, AlertKind normal, uint64_t* highs, uint64_t* lows) {
  if (*side == now) return;
  *side = now;
  AlertEvent e;
  e.time = t;
  e.kind = now > 0 ? high : now < 0 ? low : normal;
  e.value = m.value;
  e.mean = m.mean;
  e.deviation = m.deviation;
  e.lower = m.lower;
  e.upper = m.upper;
  e.rules_before = e.rules_after = status_.rule_set;
  if (now > 0) ++*highs;
  if (now < 0) ++*lows;
  events_.push_back(e);
}

void AlertTracker::judge(int64_t t, const Measure& traffic, int traffic_side,
                         const Measure& transactions, int transactions_side, int rule_set,
                         bool partial) {
  last_transactions_ = transactions;
  if (partial) return;
  status_.rule_set = rule_set;
  status_.judged = true;
  status_.trans_mean = transactions.mean;
  status_.trans_deviation = transactions.deviation;
  status_.trans_lower = transactions.lower;
  status_.trans_upper = transactions.upper;
  status_.bytes_mean = traffic.mean;
  status_.bytes_deviation = traffic.deviation;
  status_.bytes_lower = traffic.lower;
  status_.bytes_upper = traffic.upper;
  change(t, &status_.transactions, transactions_side, transactions, AlertKind::TransactionsHigh,
         AlertKind::TransactionsLow, AlertKind::TransactionsNormal, &status_.transactions_high,
         &status_.transactions_low);
  change(t, &status_.traffic, traffic_side, traffic, AlertKind::TrafficHigh, AlertKind::TrafficLow,
         AlertKind::TrafficNormal, &status_.traffic_high, &status_.traffic_low);
}

void AlertTracker::rule_switch(int64_t t, int before, int after) {
  AlertEvent e;
  e.time = t;
  e.kind = AlertKind::RuleSwitch;
  e.value = last_transactions_.value;
  e.mean = last_transactions_.mean;
  e.deviation = last_transactions_.deviation;
  e.lower = last_transactions_.lower;
  e.upper = last_transactions_.upper;
  e.rules_before = before;
  e.rules_after = after;
  status_.rule_set = after;
  ++status_.rule_switches;
  events_.push_back(e);
}

std::vector<AlertEvent> AlertTracker::take_events() {
  std::vector<AlertEvent> out;
  out.swap(events_);
  return out;
}
