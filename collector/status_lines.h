// The lines a collector prints on standard output for the operator (the
// counters at every dump and on SIGUSR1, one per alert event) and the same
// figures as the alert and dump commands' environment.
#pragma once

#include <cstdint>
#include <string>

#include "base/alert_status.h"
#include "base/dump_counters.h"
#include "collector/hook_runner.h"

// "2026-12-16T19:05:00Z": the UTC time of t.
std::string utc_timestamp(int64_t t);

// The line printed at every dump (newline included):
// "<UTC time> <program> dump: datagrams=... file=<file written>".
// An empty file means none was published (it failed; the error was reported).
std::string dump_line(const std::string& program, int64_t now, const DumpCounters& c,
                      double dump_seconds, const std::string& file);
// The line printed on SIGUSR1: the interval so far, no dump fields.
std::string interval_line(const std::string& program, int64_t now, const DumpCounters& c);

// The counters the dump command sees (QX_DATAGRAMS, ...), added to env.
void add_counters_env(const DumpCounters& c, HookEnv* env);

// The event line (newline included), in the style of the counters line:
// "<UTC time> <program> alert: kind=traffic_high value=... mean=...
// deviation=... lower=... upper=... rules_before=1 rules_after=1".
std::string alert_line(const std::string& program, const AlertEvent& e);

// A value as the event line and the hook environment print it.
std::string alert_number(double v);
