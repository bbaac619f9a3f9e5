#include "rules/rule_lines.h"

#include <cstdio>

#include "base/config_line.h"
#include "rules/rule_set.h"

namespace qx_rules {

int read_rule_lines(const char* path, const RuleLineShape& shape,
                    const std::function<int(RuleLine&)>& rule) {
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) {
    printf("The config file %s does NOT exist\n", path);
    return -1;
  }
  RuleLine line;
  line.chars_ = shape.field_chars;
  line.buf_.assign(static_cast<size_t>(shape.max_fields) * shape.field_chars, '\0');
  qx_conf::ConfigLines lines(fp, 255);
  int kept = 0;
  int status = 0;
  while (status == 0 && lines.next()) {
    line.number_ = lines.number();
    if (lines.comment()) continue;
    if (lines.too_long()) {
      qx_conf::print_line_too_long(path, lines);
      continue;
    }
    split_fields(lines.c_str(), " \t\n", line.buf_.data(), shape.max_fields, shape.field_chars,
                   &line.n_);
    if (line.n_ == 0 && !shape.blank_is_short) continue;
    if (line.n_ < shape.min_fields) {
      if (shape.short_by_text)
        printf("In %s, the line %s contains insufficient(less than %d) fields\n", path,
               lines.shown().c_str(), shape.min_fields);
      else
        printf("In %s, the line %d contains insufficient(less than %d) fields\n", path,
               line.number_, shape.min_fields);
      continue;
    }
    if (kept == kMaxRules) {
      printf("In %s, only the first %d rules are kept; the rules from line %d on are ignored\n",
             path, kMaxRules, line.number_);
      break;
    }
    status = rule(line);
    if (status == 0) ++kept;
  }
  fclose(fp);
  return status;
}

}  // namespace qx_rules
