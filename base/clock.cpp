#include "base/clock.h"

#include <sys/time.h>
#include <time.h>

namespace qx_clock {
namespace {
bool g_fake = false;
Now g_fake_now{0, 0};
}  // namespace

Now now() {
  if (g_fake) return g_fake_now;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return Now{static_cast<int64_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
}

uint32_t now_sec() { return static_cast<uint32_t>(now().sec); }

int64_t monotonic_ns() {
  if (g_fake) return g_fake_now.sec * 1000000000LL + g_fake_now.usec * 1000LL;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct tm local_time(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm out {};
  localtime_r(&t, &out);
  return out;
}

const char* ctime_text(int64_t sec) {
  static thread_local char buf[64];
  time_t t = static_cast<time_t>(sec);
  if (ctime_r(&t, buf) == nullptr) buf[0] = '\0';
  return buf;
}

void set_fake(int64_t sec, int32_t usec) {
  g_fake = true;
  g_fake_now = Now{sec, usec};
}

void advance(int64_t sec, int32_t usec) {
  int64_t total = g_fake_now.usec + static_cast<int64_t>(usec);
  g_fake_now.sec += sec + total / 1000000;
  g_fake_now.usec = static_cast<int32_t>(total % 1000000);
  if (g_fake_now.usec < 0) {
    g_fake_now.usec += 1000000;
    g_fake_now.sec -= 1;
  }
}

void use_real() { g_fake = false; }

}  // namespace qx_clock
