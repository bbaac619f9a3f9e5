// What the baseline tells the operator beside the dump header: an event per
// alert raised, alert ended and rule switch (a line on standard output, a
// run of the alert command), and the alert state (gauges and counters in
// the stats file). Plain data, copied from the receive thread to the dump
// writer with each interval; the collector writes it out.
#pragma once

#include <cstdint>
#include <string>

enum class AlertKind : uint8_t {
  TrafficHigh,
  TrafficLow,
  TrafficNormal,       // traffic back inside its band
  TransactionsHigh,
  TransactionsLow,
  TransactionsNormal,  // new transactions back inside their band
  RuleSwitch,
};

// "traffic_high", "transactions_normal", "rule_switch", ...
const char* alert_kind_name(AlertKind k);

// One event. Values are per baseline step, as the dump header carries them:
// bytes for traffic, new transactions for the others (a rule switch is
// judged by transactions).
struct AlertEvent {
  int64_t time = 0;  // the step's time, seconds since the epoch
  AlertKind kind = AlertKind::TrafficHigh;
  double value = 0;
  double mean = 0;
  double deviation = 0;
  double lower = 0;  // the band
  double upper = 0;
  int rules_before = 1;  // rule sets, counted from 1 (finest)
  int rules_after = 1;
};

// The alert state after the latest full baseline step.
struct AlertStatus {
  int rule_set = 1;              // in force, counted from 1
  // -1 below the band, 0 inside (or not judged yet), 1 above
  int traffic = 0;
  int transactions = 0;
  // Alerts raised since start (a step that enters or changes side counts).
  uint64_t traffic_high = 0;
  uint64_t traffic_low = 0;
  uint64_t transactions_high = 0;
  uint64_t transactions_low = 0;
  uint64_t rule_switches = 0;
  // The band the latest step was judged by; absent before the first.
  bool judged = false;
  double trans_mean = 0, trans_deviation = 0, trans_lower = 0, trans_upper = 0;
  double bytes_mean = 0, bytes_deviation = 0, bytes_lower = 0, bytes_upper = 0;
};
