// The one seam through which the collector reads the clock. Production reads
// the system clock; tests set a fake time and move it forward by hand.
#pragma once

#include <cstdint>
#include <ctime>

namespace qx_clock {

struct Now {
  int64_t sec;   // seconds since the epoch
  int32_t usec;  // 0 .. 999999
};

Now now();
// Current time in the 32-bit seconds the records and files carry.
uint32_t now_sec();
// Nanoseconds of a clock that only moves forward, for measuring short
// spans. A fake clock gives its own time here, so that it moves only when
// a test advances it.
int64_t monotonic_ns();

// Local time of a moment, under the process's TZ.
struct tm local_time(int64_t sec);
// The 24-character ctime text of a moment, with its newline.
const char* ctime_text(int64_t sec);

// Test controls.
void set_fake(int64_t sec, int32_t usec = 0);
void advance(int64_t sec, int32_t usec = 0);
void use_real();

}  // namespace qx_clock
