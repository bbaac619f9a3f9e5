// Start-up, command line, receive loop and termination, shared by both
// collectors.
#pragma once

#include <cstdint>

#include <memory>

#include "base/settings.h"
#include "collector/cli_options.h"
#include "collector/collector.h"
#include "collector/loop_events.h"

// Entry point of both programs.

// Runs a collector of the given flavour; returns the process exit status.
// It takes the steps below in order and stops at the first that ends.
int quorix_main(int argc, char** argv, Flavour flavour);

// A start-up step's outcome: go on to the next step, or end the process
// with status (its message already written).
struct StartStep {
  bool done = false;
  int status = 0;
  static StartStep next() { return StartStep{}; }
  static StartStep end(int status) { return StartStep{true, status}; }
};

// The command line into *cfg (whose flavour is set) and *given, with the
// banner and the echo of each setting. --help and --version end here with 0.
StartStep settings_from_command_line(int argc, char** argv, Settings* cfg, CliSettings* given);
// The checks that need no file read: dump interval, table size, client
// identifier (read into cfg.client_id, for the dump writers); then the
// directories and commands the settings name.
StartStep check_settings(Settings& cfg, const CliSettings& given);
// The collector, its allow list, baseline configuration, rule set 0 and
// tables. cfg must outlive *out. threaded: dumps on their own thread.
StartStep build_collector(const Settings& cfg, bool threaded, std::unique_ptr<Collector>* out);
// Takes the termination signals and SIGALRM, the baseline's state, the dump
// timer, the socket (into *socket_fd) and the working logs; says "ready"
// and starts the first interval.
StartStep open_collector(Collector& collector, LoopEvents& events, int* socket_fd);
// The receive loop until a stop signal or a dump that fails; returns the
// exit status after the last dump.
int run_collector(Collector& collector, int socket_fd, LoopEvents& events);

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
