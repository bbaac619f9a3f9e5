#include "collector/status_lines.h"

#include <cstdio>
#include <ctime>

#include "metrics/prometheus_text.h"

std::string utc_timestamp(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

std::string figures(const DumpCounters& c) {
  std::string out;
  for (const CounterField& f : kCounterFields) {
    if (!counter_shown(c, f)) continue;
    if (!out.empty()) out += ' ';
    out += f.line_name;
    out += '=';
    out += std::to_string(c.*f.member);
  }
  return out;
}

}  // namespace

std::string dump_line(const std::string& program, int64_t now, const DumpCounters& c,
                      double dump_seconds, const std::string& file) {
  char tail[64];
  snprintf(tail, sizeof tail, " dump_seconds=%.3f file=", dump_seconds);
  return utc_timestamp(now) + " " + program + " dump: " + figures(c) + tail +
         (file.empty() ? "-" : file) + "\n";
}

std::string interval_line(const std::string& program, int64_t now, const DumpCounters& c) {
  return utc_timestamp(now) + " " + program + " interval so far: " + figures(c) + "\n";
}

void add_counters_env(const DumpCounters& c, HookEnv* env) {
  for (const CounterField& f : kCounterFields)
    if (f.env != nullptr) env->emplace_back(f.env, std::to_string(c.*f.member));
}

// two decimals as the dump header's alert fields
std::string alert_number(double v) { return prom_number(v, 2); }

std::string alert_line(const std::string& program, const AlertEvent& e) {
  return utc_timestamp(e.time) + " " + program + " alert: kind=" + alert_kind_name(e.kind) +
         " value=" + alert_number(e.value) + " mean=" + alert_number(e.mean) +
         " deviation=" + alert_number(e.deviation) + " lower=" + alert_number(e.lower) +
         " upper=" + alert_number(e.upper) + " rules_before=" + std::to_string(e.rules_before) +
         " rules_after=" + std::to_string(e.rules_after) + "\n";
}
