// Writing dump files: the header's id and run encoding.
#include "format/dump_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"

std::string make_header_line() {
  long r1 = random();
  uint32_t n = qx_clock::now_sec();
  long r2 = random();
  char buf[64];
  // The hex fields are unpadded, so the header's length varies: r2 0x1a, time 0x5f and r1 0x2 give
  // "CR1a5f2".
  int len = snprintf(buf, sizeof buf, "CR%lx%x%lx", r2, n, r1);
  return std::string(buf, static_cast<size_t>(len));
}

scram_state DumpRunEncoder::seeded(const ClientId& client) {
  scram_state st;
  scram_seed(&st, client, -1);
  return st;
}
