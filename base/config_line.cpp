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

void parseStr_bySep(const char* buf, const char* sep, char* ns, int strNum, int strLen,
                    int* numCopied) {
  char work[1024];
  const size_t len = strnlen(buf, sizeof(work) - 1);
  memcpy(work, buf, len);
  work[len] = '\0';

  int count = 0;
  const char* p = work;
  while (strLen > 0) {
    p += strspn(p, sep);
    if (*p == '\0' || count >= strNum) break;
    const size_t flen = strcspn(p, sep);
    char* slot = ns + static_cast<size_t>(count) * static_cast<size_t>(strLen);
    memset(slot, 0, static_cast<size_t>(strLen));
    memcpy(slot, p, flen < static_cast<size_t>(strLen - 1) ? flen : static_cast<size_t>(strLen - 1));
    ++count;
    p += flen;  // the dropped tail of an over-long field never starts a new one
  }
  *numCopied = count;
}

uint32_t strtoNum(char* tmp) {
  uint32_t g[4] = {0, 0, 0, 0};
  int n = 0;
  char* p = tmp;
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
