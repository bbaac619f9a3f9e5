#include "base/alert_status.h"

const char* alert_kind_name(AlertKind k) {
  switch (k) {
    case AlertKind::TrafficHigh: return "traffic_high";
    case AlertKind::TrafficLow: return "traffic_low";
    case AlertKind::TrafficNormal: return "traffic_normal";
    case AlertKind::TransactionsHigh: return "transactions_high";
    case AlertKind::TransactionsLow: return "transactions_low";
    case AlertKind::TransactionsNormal: return "transactions_normal";
    case AlertKind::RuleSwitch: return "rule_switch";
  }
  return "unknown";
}
