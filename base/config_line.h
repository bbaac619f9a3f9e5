// One reader of lines for every file an operator writes: rule files, key
// options, the baseline configuration and baseline data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qx_conf {

// Reads lines of any length in bounded memory. The line end is a line feed,
// with a carriage return before it (or before the end of the file) taken as
// part of the line end, so a file saved with CRLF line ends reads the same.
// A line longer than the limit is reported by too_long() and must be ignored
// whole: its tail is never handed out as a further line.
class ConfigLines {
 public:
  ConfigLines(FILE* fp, size_t max_chars) : fp_(fp), max_(max_chars) {}

  // The next line; false at the end of the file with nothing read.
  bool next();

  // The line without its line end (at most max_chars characters, cut for an
  // over-long line).
  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  // The line as messages show it: its text and, if it had one, the newline.
  std::string shown() const { return ended_ ? text_ + "\n" : text_; }
  bool too_long() const { return too_long_; }
  bool comment() const { return !text_.empty() && text_[0] == '#'; }
  int number() const { return number_; }
  size_t limit() const { return max_; }

 private:
  FILE* fp_;
  size_t max_;
  std::string text_;
  bool too_long_ = false;
  bool ended_ = false;
  int number_ = 0;
};

// "In <file>, line <n> is longer than <limit> characters and is ignored."
void print_line_too_long(const char* file, const ConfigLines& lines);

}  // namespace qx_conf

// Splits buf at any of the characters in sep into at most max_fields fields
// of field_len bytes each (cut to field_len - 1 characters, NUL-terminated),
// stored one after another at fields; *found receives the fields found.
void split_fields(const char* buf, const char* sep, char* fields, int max_fields, int field_len,
                  int* found);
// Dotted address to number. Cuts the text at its dots.
uint32_t dotted_to_uint(char* text);
