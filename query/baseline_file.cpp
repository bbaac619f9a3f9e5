#include "query/baseline_file.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf_num.h"
#include "base/config_line.h"

namespace query {

namespace {

// The collector's limit for one line of its operator files.
constexpr size_t kMaxLine = 511;

// The values the collector writes and accepts: finite, within 1e18.
bool in_bound(double v) { return std::isfinite(v) && std::fabs(v) <= 1e18; }

}  // namespace

bool read_baseline_week(const char* path, BaselineWeek* week) {
  *week = BaselineWeek{};
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) return false;
  qx_conf::ConfigLines lines(fp, kMaxLine);
  char fields[11][kMaxLine + 1];
  bool named[168] = {};
  while (lines.next()) {
    if (lines.comment()) continue;
    if (lines.too_long()) {
      ++week->skipped_lines;
      continue;
    }
    int n = 0;
    parseStr_bySep(lines.c_str(), " \t\n", &fields[0][0], 11, static_cast<int>(sizeof fields[0]), &n);
    if (n == 0) continue;  // a blank line
    long day = strtol(fields[0], nullptr, 10), hour = strtol(fields[1], nullptr, 10);
    double v[8];
    bool sane = n >= 11 && day >= 0 && day <= 6 && hour >= 0 && hour <= 23;
    for (int i = 0; sane && i < 8; ++i) {
      v[i] = atof(fields[3 + i]);
      sane = in_bound(v[i]);
    }
    if (!sane) {
      ++week->skipped_lines;
      continue;
    }
    BaselineHour& h = week->hours[day * 24 + hour];
    if (!named[day * 24 + hour]) ++week->hours_named;
    named[day * 24 + hour] = true;
    h.builds = static_cast<uint32_t>(strtol(fields[2], nullptr, 10));
    h.trans_mean = v[0], h.trans_devia = v[1], h.trans_max = v[2], h.trans_min = v[3];
    h.bytes_mean = v[4], h.bytes_devia = v[5], h.bytes_max = v[6], h.bytes_min = v[7];
    ++week->data_lines;
  }
  fclose(fp);
  return true;
}

bool read_baseline_folds(const char* path, BaselineFolds* folds) {
  *folds = BaselineFolds{};
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) return false;
  qx_conf::ConfigLines lines(fp, kMaxLine);
  char kv[2][kMaxLine + 1];
  bool open = false;
  std::string end_tag;
  while (lines.next()) {
    if (lines.comment() || lines.too_long()) continue;
    const char* line = lines.c_str();
    if (strstr(line, "<common rules>") != nullptr) {
      open = true;
      end_tag = "</common rules>";
      continue;
    }
    if (strstr(line, "</common rules>") != nullptr) {
      open = false;
      end_tag.clear();
      continue;
    }
    if (const char* tag = strstr(line, "<rule"); tag != nullptr) {
      // A rule block counts only with a positive number in its tag.
      std::string text(tag + 1, strcspn(tag + 1, ">"));
      int words = 0;
      parseStr_bySep(text.c_str(), " \t\n", &kv[0][0], 2, static_cast<int>(sizeof kv[0]), &words);
      open = words >= 2 && static_cast<int>(static_cast<uint32_t>(strtol(kv[1], nullptr, 10))) > 0;
      end_tag = open ? "</" + text + ">" : "";
      continue;
    }
    if (!end_tag.empty() && strstr(line, end_tag.c_str()) != nullptr) {
      open = false;
      end_tag.clear();
      continue;
    }
    if (!open) continue;
    int n = 0;
    parseStr_bySep(line, " \t\n", &kv[0][0], 2, static_cast<int>(sizeof kv[0]), &n);
    if (n < 2 || strlen(kv[1]) > 255) continue;
    const char* key = kv[0];
    const char* value = kv[1];
    if (strcmp(key, "entryUpperFold") == 0) {
      folds->entry_upper = strtod(value, nullptr);
      folds->have_entry_upper = true;
    } else if (strcmp(key, "entryLowerFold") == 0) {
      folds->entry_lower = strtod(value, nullptr);
      folds->have_entry_lower = true;
    } else if (strcmp(key, "bytesUpperThreshold") == 0) {
      folds->have_bytes_upper = qx_conf::parse_byte_threshold(
          value, &folds->bytes_upper, &folds->bytes_upper_abs, &folds->use_bytes_upper_abs);
    } else if (strcmp(key, "bytesLowerThreshold") == 0) {
      folds->have_bytes_lower = qx_conf::parse_byte_threshold(
          value, &folds->bytes_lower, &folds->bytes_lower_abs, &folds->use_bytes_lower_abs);
    }
  }
  fclose(fp);
  return true;
}

}  // namespace query
