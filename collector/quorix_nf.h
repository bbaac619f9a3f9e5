// Start-up, command line, receive loop and termination, shared by both
// collectors.
#pragma once

#include <csignal>
#include <cstdint>

#include "collector/config.h"

// Runs a collector of the given flavour; returns the process exit status.
int quorix_main(int argc, char** argv, Flavour flavour);

// Flags set by the signal handlers.
extern volatile sig_atomic_t kill_flag;
extern volatile sig_atomic_t shouldDump;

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

// Ends the collector after a failure at run time (for instance a rule file
// of a new rule set that cannot be read): the last dump and the baseline save
// run as at SIGTERM, then the process exits with the given status.
[[noreturn]] void collector_fatal_terminate(int status);

// Start-up steps shared with tests: the v9 packet path etc. Resets all module
// state to start-up values.
void collector_reset_all_for_tests();
