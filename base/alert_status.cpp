#include "base/alert_status.h"

#include <cmath>
#include <cstdio>

#include "base/dump_counters.h"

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

std::string alert_number(double v) {
  char buf[64];
  // two decimals as the dump header's alert fields; a band computed from an
  // odd configuration may be infinite or NaN and prints as such
  if (std::isfinite(v)) {
    snprintf(buf, sizeof buf, "%.2f", v);
  } else {
    snprintf(buf, sizeof buf, "%s", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
  }
  return buf;
}

std::string alert_line(const std::string& program, const AlertEvent& e) {
  return utc_timestamp(e.time) + " " + program + " alert: kind=" + alert_kind_name(e.kind) +
         " value=" + alert_number(e.value) + " mean=" + alert_number(e.mean) +
         " deviation=" + alert_number(e.deviation) + " lower=" + alert_number(e.lower) +
         " upper=" + alert_number(e.upper) + " rules_before=" + std::to_string(e.rules_before) +
         " rules_after=" + std::to_string(e.rules_after) + "\n";
}

std::string alert_metrics_text(const std::string& labels, const AlertStatus& s) {
  std::string out;
  auto family = [&](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
  };
  auto sample = [&](const char* name, const std::string& extra, const std::string& value) {
    out += std::string(name) + "{" + labels + extra + "} " + value + "\n";
  };
  auto kind = [](const char* k) { return std::string(",kind=\"") + k + "\""; };
  auto measure = [](const char* m) { return std::string(",measure=\"") + m + "\""; };
  auto u = [](uint64_t v) { return std::to_string(v); };
  auto num = [](double v) {
    char buf[64];
    if (std::isfinite(v)) {
      snprintf(buf, sizeof buf, "%.6f", v);
    } else {
      snprintf(buf, sizeof buf, "%s", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    }
    return std::string(buf);
  };

  family("quorix_rule_set", "gauge", "Rule set in force, 1 the finest.");
  sample("quorix_rule_set", "", std::to_string(s.rule_set));
  family("quorix_alert_active", "gauge",
         "1 while the latest baseline step is outside its band on that side.");
  sample("quorix_alert_active", kind("traffic_high"), s.traffic > 0 ? "1" : "0");
  sample("quorix_alert_active", kind("traffic_low"), s.traffic < 0 ? "1" : "0");
  sample("quorix_alert_active", kind("transactions_high"), s.transactions > 0 ? "1" : "0");
  sample("quorix_alert_active", kind("transactions_low"), s.transactions < 0 ? "1" : "0");
  family("quorix_alerts_total", "counter", "Alerts raised, by kind.");
  sample("quorix_alerts_total", kind("traffic_high"), u(s.traffic_high));
  sample("quorix_alerts_total", kind("traffic_low"), u(s.traffic_low));
  sample("quorix_alerts_total", kind("transactions_high"), u(s.transactions_high));
  sample("quorix_alerts_total", kind("transactions_low"), u(s.transactions_low));
  family("quorix_rule_switches_total", "counter", "Rule set switches.");
  sample("quorix_rule_switches_total", "", u(s.rule_switches));
  if (s.judged) {
    family("quorix_baseline_mean", "gauge",
           "Baseline mean per step of the hour the latest step was judged by.");
    sample("quorix_baseline_mean", measure("transactions"), num(s.trans_mean));
    sample("quorix_baseline_mean", measure("bytes"), num(s.bytes_mean));
    family("quorix_baseline_deviation", "gauge",
           "Baseline standard deviation per step of the hour the latest step was judged by.");
    sample("quorix_baseline_deviation", measure("transactions"), num(s.trans_deviation));
    sample("quorix_baseline_deviation", measure("bytes"), num(s.bytes_deviation));
    family("quorix_baseline_band_lower", "gauge", "Lower end of the alert band per step.");
    sample("quorix_baseline_band_lower", measure("transactions"), num(s.trans_lower));
    sample("quorix_baseline_band_lower", measure("bytes"), num(s.bytes_lower));
    family("quorix_baseline_band_upper", "gauge", "Upper end of the alert band per step.");
    sample("quorix_baseline_band_upper", measure("transactions"), num(s.trans_upper));
    sample("quorix_baseline_band_upper", measure("bytes"), num(s.bytes_upper));
  }
  return out;
}
