/*
 * Renders the collectors' stats file as Prometheus text through PromText. Every sample carries one
 * label set naming the program and, optionally, the instance. The text holds the counter families
 * from the kCounterFields table, four dump families, and the alert families. Label values pass
 * through prom_label_value and doubles through prom_number, so NaN and infinite bands print as the
 * exposition format spells them.
 */
#include "metrics/collector_stats.h"

#include "metrics/prometheus_text.h"

std::string prometheus_labels(const std::string& program, const std::string& instance) {
  std::string who = "collector=\"" + prom_label_value(program) + "\"";
  // When the instance is empty its label is left out entirely, not written with an empty value.
  if (!instance.empty()) who += ",quorix_instance=\"" + prom_label_value(instance) + "\"";
  return who;
}

std::string prometheus_text(const std::string& program, const CounterTotals& t,
                            const std::string& instance) {
  PromText p(prometheus_labels(program, instance));
  const DumpCounters& s = t.sum;
  for (const CounterField& f : kCounterFields) {
    // Fields without a metric name, or for which counter_shown is false with this sum, give no
    // sample.
    if (f.metric == nullptr || !counter_shown(s, f)) continue;
    // A null help marks a field as a further sample of a family an earlier field opened, so HELP
    // and TYPE appear once per family. A cause adds a cause label to tell those samples apart.
    if (f.help != nullptr) p.family(f.metric, f.type, f.help);
    // s.*f.member reads the counter the field points to within the summed counters.
    p.sample(f.metric, f.cause != nullptr ? std::string(",cause=\"") + f.cause + "\"" : "",
             std::to_string(s.*f.member));
  }
  p.family("quorix_dumps_total", "counter", "Dump cycles run.");
  p.sample("quorix_dumps_total", "", std::to_string(t.dumps));
  p.family("quorix_last_dump_duration_seconds", "gauge", "Duration of the last dump cycle.");
  p.sample("quorix_last_dump_duration_seconds", "", prom_number(t.last_dump_seconds));
  p.family("quorix_last_dump_timestamp_seconds", "gauge", "When the last dump cycle ended.");
  p.sample("quorix_last_dump_timestamp_seconds", "", std::to_string(t.last_dump_time));
  p.family("quorix_start_timestamp_seconds", "gauge", "When the collector started.");
  p.sample("quorix_start_timestamp_seconds", "", std::to_string(t.start_time));
  return p.text();
}

std::string alert_metrics_text(const std::string& labels, const AlertStatus& s) {
  PromText p(labels);
  // Each helper builds the extra-label text that sample expects, starting with a comma;
  // kind("traffic_high") gives ,kind="traffic_high".
  auto kind = [](const char* k) { return std::string(",kind=\"") + k + "\""; };
  auto measure = [](const char* m) { return std::string(",measure=\"") + m + "\""; };
  auto u = [](uint64_t v) { return std::to_string(v); };

  p.family("quorix_rule_set", "gauge", "Rule set in force, 1 the finest.");
  p.sample("quorix_rule_set", "", std::to_string(s.rule_set));
  p.family("quorix_alert_active", "gauge",
           "1 while the latest baseline step is outside its band on that side.");
  // traffic and transactions hold a sign. Above zero the high kind is 1, below zero the low kind
  // is 1, and at zero both are 0.
  p.sample("quorix_alert_active", kind("traffic_high"), s.traffic > 0 ? "1" : "0");
  p.sample("quorix_alert_active", kind("traffic_low"), s.traffic < 0 ? "1" : "0");
  p.sample("quorix_alert_active", kind("transactions_high"), s.transactions > 0 ? "1" : "0");
  p.sample("quorix_alert_active", kind("transactions_low"), s.transactions < 0 ? "1" : "0");
  p.family("quorix_alerts_total", "counter", "Alerts raised, by kind.");
  p.sample("quorix_alerts_total", kind("traffic_high"), u(s.traffic_high));
  p.sample("quorix_alerts_total", kind("traffic_low"), u(s.traffic_low));
  p.sample("quorix_alerts_total", kind("transactions_high"), u(s.transactions_high));
  p.sample("quorix_alerts_total", kind("transactions_low"), u(s.transactions_low));
  p.family("quorix_rule_switches_total", "counter", "Rule set switches.");
  p.sample("quorix_rule_switches_total", "", u(s.rule_switches));
  // Until a step has been judged, the four band families are left out entirely rather than sent as
  // zeros.
  if (s.judged) {
    // the band per measure: transactions, then bytes
    struct Gauge {
      const char* name;
      const char* help;
      // Pointers to members let one loop write each family with a transactions sample and a bytes
      // sample; the mean family reads trans_mean and bytes_mean.
      double AlertStatus::*trans;
      double AlertStatus::*bytes;
    };
    for (const Gauge& g : {
             Gauge{"quorix_baseline_mean",
                   "Baseline mean per step of the hour the latest step was judged by.",
                   &AlertStatus::trans_mean, &AlertStatus::bytes_mean},
             Gauge{"quorix_baseline_deviation",
                   "Baseline standard deviation per step of the hour the latest step was "
                   "judged by.",
                   &AlertStatus::trans_deviation, &AlertStatus::bytes_deviation},
             Gauge{"quorix_baseline_band_lower", "Lower end of the alert band per step.",
                   &AlertStatus::trans_lower, &AlertStatus::bytes_lower},
             Gauge{"quorix_baseline_band_upper", "Upper end of the alert band per step.",
                   &AlertStatus::trans_upper, &AlertStatus::bytes_upper}}) {
      p.family(g.name, "gauge", g.help);
      p.sample(g.name, measure("transactions"), prom_number(s.*g.trans));
      p.sample(g.name, measure("bytes"), prom_number(s.*g.bytes));
    }
  }
  return p.text();
}
