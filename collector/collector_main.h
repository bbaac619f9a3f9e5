// Start-up, command line, receive loop and termination, shared by both
// collectors.
#pragma once

#include <cstdint>

#include "base/settings.h"

// Entry point of both programs.

// Runs a collector of the given flavour; returns the process exit status.
int quorix_main(int argc, char** argv, Flavour flavour);

// Listening address verdicts.
enum class AddrVerdict { Ok, NonDigit, BadFormat };
AddrVerdict parse_listen_address(const char* arg, uint32_t* out);

// First expiry of the interval timer, given the local second of the minute
// and the microseconds of now.
struct TimerDelay {
  long sec;
  long usec;
};
TimerDelay first_expiry_delay(int local_sec, long usec, long interval);
