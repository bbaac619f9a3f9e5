// Writing dump files: header line and run encoding.
#include "format/dump_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"

namespace {

void append_bounded(char* line, size_t* len, size_t room, const char* s, size_t n) {
  if (*len >= room) return;
  if (n > room - *len) n = room - *len;
  memcpy(line + *len, s, n);
  *len += n;
}

}  // namespace

std::string make_header_line() {
  long r1 = random();
  uint32_t n = qx_clock::now_sec();
  long r2 = random();
  char buf[64];
  int len = snprintf(buf, sizeof buf, "CR%lx%x%lx", r2, n, r1);
  return std::string(buf, static_cast<size_t>(len));
}

size_t complete_dump_header(char* line, size_t len, const DumpHeaderEnd& end) {
  const size_t room = kDumpHeaderMax - 2;
  if (len > room) len = room;
  if (end.router != 0) {
    char field[128];
    int n = end.counts
                ? snprintf(field, sizeof field, "|NL%08X|PR%d|PL%d", end.router, end.pr, end.pl)
                : snprintf(field, sizeof field, "|NL%08X", end.router);
    append_bounded(line, &len, room, field, static_cast<size_t>(n));
  }
  for (std::string_view a : end.alerts) append_bounded(line, &len, room, a.data(), a.size());
  memcpy(line + len, "|\n", 3);
  return len + 2;
}

scram_state DumpRunEncoder::seeded(const ClientId& client) {
  scram_state st;
  scram_seed(&st, client, -1);
  return st;
}
