#include "query/baseline_file.h"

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

}  // namespace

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
