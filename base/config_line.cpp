#include "rules/config_line.h"

namespace qx_rules {

bool ConfigLines::next() {
  text_.clear();
  too_long_ = false;
  ended_ = false;
  size_t count = 0;  // characters of the line, whether kept or not
  bool last_cr = false;
  bool any = false;
  int c;
  while ((c = getc(fp_)) != EOF) {
    any = true;
    if (c == '\n') {
      ended_ = true;
      break;
    }
    ++count;
    last_cr = c == '\r';
    // One character beyond the limit is kept so that a carriage return
    // there can still be taken off as part of the line end.
    if (text_.size() <= max_) text_.push_back(static_cast<char>(c));
  }
  if (!any) return false;
  ++number_;
  if (last_cr) {
    --count;
    if (text_.size() > count) text_.pop_back();
  }
  if (count > max_) {
    too_long_ = true;
    text_.resize(max_);
  }
  return true;
}

void print_line_too_long(const char* file, const ConfigLines& lines) {
  printf("In %s, line %d is longer than %zu characters and is ignored.\n", file, lines.number(),
         lines.limit());
}

}  // namespace qx_rules
