// Listening address verdicts and the interval timer's first expiry.
#include <gtest/gtest.h>

#include <string>

#include "collector/collector_main.h"

namespace {

struct AddrCase {
  std::string arg;
  AddrVerdict verdict;
  uint32_t addr;
};

TEST(ListenAddress, Verdicts) {
  const AddrCase cases[] = {
      {"10.0.0.1", AddrVerdict::Ok, 0x0A000001},
      {"10..0.0.1", AddrVerdict::Ok, 0x0A000001},
      {".10.0.0.1.", AddrVerdict::Ok, 0x0A000001},
      {"0.0.0.0", AddrVerdict::Ok, 0},
      {"255.255.255.255", AddrVerdict::Ok, 0xFFFFFFFF},
      {"127.000.000.001", AddrVerdict::Ok, 0x7F000001},
      {"10.0.0", AddrVerdict::BadFormat, 0},
      {"10.0.0.1.5", AddrVerdict::BadFormat, 0},
      {"10.0.0.256", AddrVerdict::BadFormat, 0},
      // more than three digits counts as above 255, however it reads
      {"10.0.0.0001", AddrVerdict::BadFormat, 0},
      {"10.0.0.99999999999999999999", AddrVerdict::BadFormat, 0},
      {"10.0.0.x", AddrVerdict::NonDigit, 0},
      {"10.0.0.-1", AddrVerdict::NonDigit, 0},
      {"", AddrVerdict::NonDigit, 0},
      {"...", AddrVerdict::NonDigit, 0},
      // the non-digit verdict wins over a wrong part count
      {"1.2.3.4.5.x", AddrVerdict::NonDigit, 0},
      {"10.0.0.1 ", AddrVerdict::NonDigit, 0},
  };
  for (const auto& c : cases) {
    uint32_t addr = 0xDEADBEEF;
    EXPECT_EQ(parse_listen_address(c.arg.c_str(), &addr), c.verdict) << c.arg;
    if (c.verdict == AddrVerdict::Ok) {
      EXPECT_EQ(addr, c.addr) << c.arg;
    }
  }
}

TEST(ListenAddress, VeryLongArgumentIsJudgedWhole) {
  std::string arg = "10.0.0.1";
  arg += std::string(5000, '.');
  uint32_t addr = 0;
  EXPECT_EQ(parse_listen_address(arg.c_str(), &addr), AddrVerdict::Ok);
  arg += "7";
  EXPECT_EQ(parse_listen_address(arg.c_str(), &addr), AddrVerdict::BadFormat);
}

struct TimerCase {
  int sec;
  long usec;
  long interval;
  long want_sec;
  long want_usec;
};

TEST(FirstExpiry, LandsPointFourBeforeTheSlotEnd) {
  const TimerCase cases[] = {
      // 10:03:27.250 with 600: 572.35 s later is 10:12:59.600
      {27, 250000, 600, 572, 350000},
      // with 15: 2.35 s later is 10:03:29.600
      {27, 250000, 15, 2, 350000},
      // microseconds past .6 borrow a second
      {27, 750000, 15, 1, 850000},
      {0, 0, 60, 59, 600000},
      {59, 0, 60, 0, 600000},
      {0, 100000, 1, 0, 500000},
      {0, 900000, 1, 0, 700000},
      // the last second of a slot, .6 already passed: one interval later
      {59, 700000, 60, 59, 900000},
      {14, 600000, 15, 15, 0},
      {14, 999999, 15, 14, 600001},
      {0, 600000, 1, 1, 0},
      {0, 999999, 1, 0, 600001},
  };
  for (const auto& c : cases) {
    TimerDelay d = first_expiry_delay(c.sec, c.usec, c.interval);
    EXPECT_EQ(d.sec, c.want_sec) << c.sec << "." << c.usec << " / " << c.interval;
    EXPECT_EQ(d.usec, c.want_usec) << c.sec << "." << c.usec << " / " << c.interval;
    EXPECT_TRUE(d.sec > 0 || d.usec > 0);
    EXPECT_GE(d.usec, 0);
    EXPECT_LT(d.usec, 1000000);
  }
}

}  // namespace
