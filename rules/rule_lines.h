// The line loop every network and port rule file goes through, whichever the
// address family: comments, over-long lines, short lines and the rule limit
// are handled here alike; each rule line's fields go to the family's parser.
#pragma once

#include <functional>
#include <vector>

namespace qx_rules {

// How a family's rule lines are split and which ones are too short.
struct RuleLineShape {
  int max_fields;   // fields split off a line; any further ones are ignored
  int field_chars;  // each field is cut to field_chars - 1 characters
  int min_fields;   // fewer: the line is reported and skipped
  // The IPv4 files report a blank line as short; the IPv6 files skip it.
  bool blank_is_short;
  // The IPv4 network file names a short line by its text, the others by its
  // number.
  bool short_by_text;
};

// One rule line's fields, as split.
class RuleLine {
 public:
  int count() const { return n_; }
  int number() const { return number_; }
  // Writable: the dotted-address converter cuts its text at the dots.
  char* field(int i) { return &buf_[static_cast<size_t>(i) * chars_]; }

 private:
  friend int read_rule_lines(const char*, const RuleLineShape&,
                             const std::function<int(RuleLine&)>&);
  std::vector<char> buf_;
  int chars_ = 0;
  int n_ = 0;
  int number_ = 0;
};

// Opens `path` and hands each rule line to `rule`, which returns 0 when it
// kept the rule, or the status to stop reading with after its message. At
// kMaxRules kept rules, one message names the line where the ignored rest
// begins. Returns -1 (after the message) when the file cannot be opened, the
// parser's status, or 0.
int read_rule_lines(const char* path, const RuleLineShape& shape,
                    const std::function<int(RuleLine&)>& rule);

}  // namespace qx_rules
