// Text in the Prometheus exposition format, as the collectors' and the
// loader's stats files hold it, and the replacement of such a file.
#pragma once

#include <string>

#include "base/file_io.h"

// A label value: backslash, quote and newline escaped.
std::string prom_label_value(const std::string& v);

// A gauge's value: six decimals (or as many as asked); NaN, +Inf and -Inf
// as the exposition format spells them (a band computed from an odd
// configuration may be either).
std::string prom_number(double v, int decimals = 6);

// Families and their samples, every sample labelled with the same labels.
class PromText {
 public:
  // labels: already formatted, e.g. collector="qx_nf",quorix_instance="edge"
  explicit PromText(std::string labels) : labels_(std::move(labels)) {}
  // "# HELP" and "# TYPE": once, before a family's first sample.
  void family(const char* name, const char* type, const char* help);
  // name{labels<extra>} value; extra: more labels, each starting with ','.
  void sample(const char* name, const std::string& extra, const std::string& value);
  const std::string& text() const { return out_; }

 private:
  std::string labels_;
  std::string out_;
};

// Replaces the stats file whole (qx::replace_file_durably; its temporary
// name does not end in .prom, so a textfile collector never reads it half
// written), readable by a metrics collector running as another user.
qx::FileIoError write_stats_file(const std::string& path, const std::string& text);

// "PATH: error" for a failed write_stats_file.
std::string stats_file_error(const qx::FileIoError& e);
