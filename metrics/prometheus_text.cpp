/*
 * Builds Prometheus exposition text line by line, and replaces stats files whole.
 */
#include "metrics/prometheus_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

std::string prom_label_value(const std::string& v) {
  std::string out;
  for (char ch : v) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string prom_number(double v, int decimals) {
  char buf[64];
  if (std::isfinite(v)) {
    // With the default six decimals, 1.5 prints as 1.500000 and 2 as 2.000000.
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
  } else {
    snprintf(buf, sizeof buf, "%s", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
  }
  return buf;
}

void PromText::family(const char* name, const char* type, const char* help) {
  out_ += std::string("# HELP ") + name + " " + help + "\n";
  out_ += std::string("# TYPE ") + name + " " + type + "\n";
}

void PromText::sample(const char* name, const std::string& extra, const std::string& value) {
  // extra is appended directly after the shared labels, so collector="x" plus ,cause="y" gives
  // name{collector="x",cause="y"} 3.
  out_ += std::string(name) + "{" + labels_ + extra + "} " + value + "\n";
}

qx::FileIoError write_stats_file(const std::string& path, const std::string& text) {
  return qx::replace_file_durably(path, text, 0644);
}

std::string stats_file_error(const qx::FileIoError& e) { return e.path + ": " + strerror(e.err); }
