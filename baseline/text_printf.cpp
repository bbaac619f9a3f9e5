#include "baseline/text_printf.h"

#include <cstdio>

void vappendf(std::string& out, bool clear, const char* fmt, va_list ap) {
  char buf[512];
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  if (clear) out.clear();
  if (n > 0) {
    if (static_cast<size_t>(n) < sizeof buf) {
      out.append(buf, static_cast<size_t>(n));
    } else {
      size_t old = out.size();
      out.resize(old + static_cast<size_t>(n) + 1);
      vsnprintf(&out[old], static_cast<size_t>(n) + 1, fmt, again);
      out.resize(old + static_cast<size_t>(n));
    }
  }
  va_end(again);
}

void appendf(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vappendf(out, false, fmt, ap);
  va_end(ap);
}
