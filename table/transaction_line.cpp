// The statistics line of a transaction table.
#include "table/transaction_line.h"

#include <cstdio>
#include <cstring>

size_t format_stats_line(const TableStats& s, long alarm_duration, uint32_t slots,
                         unsigned memory_used, char* out) {
  int n = snprintf(out, kLineMax + 1, "TI%08lX|BY%X|DU%lX|HC%X|MM%X|MU%X|NO%X|PK%X",
                   static_cast<unsigned long>(s.gmt_start), s.overflow_bytes,
                   static_cast<unsigned long>(alarm_duration), s.collision_count,
                   static_cast<unsigned>(slots * 80u), memory_used, s.overflow_counter,
                   s.overflow_packets);
  return n < 0 ? 0 : static_cast<size_t>(n) > kLineMax ? kLineMax : static_cast<size_t>(n);
}
