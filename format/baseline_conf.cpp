/*
 * Walks a baseline configuration file line by line, finding block openers and closers by searching
 * anywhere in a line, and hands each event to the reader, whose return value decides whether the
 * walk goes on. The open flag, the block kind and the expected closing tag carry over from one
 * line to the next, so key lines reach the reader only inside a block that was taken.
 */
#include "format/baseline_conf.h"

#include <cstdio>
#include <cstring>

#include "base/conf_num.h"
#include "base/config_line.h"

bool walk_baseline_conf(const char* path, BaselineConfReader& reader) {
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) return false;
  using Block = BaselineConfReader::Block;
  bool open = false;
  Block block = Block::common;
  std::string tag, end_tag;
  qx_conf::ConfigLines lines(fp, kBaselineConfMaxLine);
  char kv[2][kBaselineConfMaxLine + 1];
  bool go_on = true;
  while (go_on && lines.next()) {
    const int line_no = lines.number();
    if (lines.comment()) continue;
    if (lines.too_long()) {
      // Taking part of it could load a cut file name or number.
      go_on = reader.too_long(line_no);
      continue;
    }
    const char* line = lines.c_str();
    if (strstr(line, "<common rules>") != nullptr) {
      open = true;
      block = Block::common;
      end_tag = "</common rules>";
      go_on = reader.common_open();
      continue;
    }
    if (strstr(line, "</common rules>") != nullptr) {
      open = false;
      end_tag.clear();
      go_on = reader.common_close();
      continue;
    }
    if (const char* start = strstr(line, "<rule"); start != nullptr) {
      // The tag runs from just after '<' to the first '>' or the end of the line: "<rule 3>" gives
      // the tag "rule 3", the number 3 and the closing tag "</rule 3>".
      tag.assign(start + 1, strcspn(start + 1, ">"));
      int words = 0;
      split_fields(tag.c_str(), " \t\n", &kv[0][0], 2, static_cast<int>(sizeof kv[0]), &words);
      const int n = words >= 2 ? qx_conf::conf_int(kv[1]) : 0;
      bool take = false;
      go_on = reader.rule_open(tag, n > 0 ? n : 0, line_no, &take);
      // A rule block whose number is not positive is never opened, whatever the reader answers
      // through take.
      open = take && n > 0;
      block = Block::rule;
      end_tag = open ? "</" + tag + ">" : "";
      continue;
    }
    if (!end_tag.empty() && strstr(line, end_tag.c_str()) != nullptr) {
      open = false;
      end_tag.clear();
      go_on = reader.rule_close(tag);
      continue;
    }
    if (!open) continue;
    int n = 0;
    split_fields(line, " \t\n", &kv[0][0], 2, static_cast<int>(sizeof kv[0]), &n);
    if (n < 2) continue;  // blank line, or a key without a value: never given
    go_on = reader.key(block, kv[0], kv[1], line_no);
  }
  fclose(fp);
  return true;
}
