#include "base/config_line.h"

#include <cstring>

#include "base/conf_num.h"

namespace qx_conf {

bool ConfigLines::next() {
  too_long_ = false;
  ended_ = false;
  size_t count = 0;  // characters of the line, whether kept or not
  bool last_cr = false;
  bool any = false;
  // Kept characters are written in place rather than appended: a check of
  // the string's room for every character was most of a reader's time.
  // One character beyond the limit is kept so that a carriage return there
  // can still be taken off as part of the line end.
  text_.resize(max_ + 1);
  size_t kept = 0;
  int c;
  while ((c = getc_unlocked(fp_)) != EOF) {
    any = true;
    if (c == '\n') {
      ended_ = true;
      break;
    }
    ++count;
    last_cr = c == '\r';
    if (kept <= max_) text_[kept++] = static_cast<char>(c);
  }
  text_.resize(kept);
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

}  // namespace qx_conf

void split_fields(const char* buf, const char* sep, char* fields, int max_fields, int field_len,
                  int* found) {
  char work[1024];
  const size_t len = strnlen(buf, sizeof(work) - 1);
  memcpy(work, buf, len);
  work[len] = '\0';

  int count = 0;
  const char* p = work;
  while (field_len > 0) {
    p += strspn(p, sep);
    if (*p == '\0' || count >= max_fields) break;
    const size_t flen = strcspn(p, sep);
    const size_t room = static_cast<size_t>(field_len);
    char* slot = fields + static_cast<size_t>(count) * room;
    memset(slot, 0, room);
    memcpy(slot, p, flen < room - 1 ? flen : room - 1);
    ++count;
    p += flen;  // the dropped tail of an over-long field never starts a new one
  }
  *found = count;
}

uint32_t dotted_to_uint(char* text) {
  uint32_t g[4] = {0, 0, 0, 0};
  int n = 0;
  char* p = text;
  for (;;) {
    while (*p == '.') ++p;
    if (*p == '\0') break;
    char* q = p;
    while (*q != '\0' && *q != '.') ++q;
    const bool more = *q == '.';
    *q = '\0';  // the text is cut at the dot that ends each group
    if (n < 4) g[n] = qx_conf::conf_uint(p);
    ++n;
    if (!more) break;
    p = q + 1;
  }
  if (n == 0) return 0;
  // Groups are not masked: a group above 255 carries into the next byte.
  uint32_t v = (g[0] << 24) + (g[1] << 16) + (g[2] << 8) + g[3];
  if (n < 4) v >>= 8 * (4 - n);
  return v;
}
