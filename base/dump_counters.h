// What a collector received, kept and dropped, counted per dump interval and
// shown to the operator: one line on standard output at every dump (and on
// SIGUSR1), and the same figures summed since start in a stats file in the
// Prometheus text exposition format. Nothing of this goes into dump files.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

struct DumpCounters {
  uint64_t datagrams = 0;         // datagrams taken off the socket
  uint64_t records = 0;           // flow records decoded and handed to the table
  uint64_t kept = 0;              // of those, records summed into a transaction
  // records decoded but not kept
  uint64_t table_full = 0;        // no free slot for a new key
  uint64_t allocation = 0;        // storage for a new transaction not obtainable
  // records never decoded
  uint64_t ineligible_template = 0;  // records of a template that lacks a key field
  // data flowsets never decoded: without their template the records cannot be counted
  uint64_t unknown_template = 0;
  // datagrams dropped whole
  uint64_t unsupported_version = 0;
  uint64_t truncated = 0;         // cut by the receive buffer
  uint64_t exporter_table_full = 0;
  uint64_t malformed = 0;         // shorter than their export header
  uint64_t not_allowed = 0;       // from a source the allow list does not name
  uint64_t exporters = 0;         // exporters known (a level, not summed)
  uint64_t kernel_drops = 0;      // datagrams the kernel dropped from the socket's queue
  uint64_t suppressed = 0;        // repeated messages not printed
  // An allow list is in force: not_allowed is shown. Without one the line
  // and the stats file stay as they always were.
  bool allow_list = false;
  // alert and dump command runs: not started (too many waiting), failed;
  // shown when a command is configured (hooks), else the line stays as it was
  uint64_t hooks_dropped = 0;
  uint64_t hooks_failed = 0;
  bool hooks = false;
  // The IPv6 series, while it is on: IPv6 records decoded, and of those the
  // ones summed into an IPv6 transaction (the rest found the table full).
  bool ipv6 = false;              // shown only when on (a setting, not summed)
  uint64_t ipv6_records = 0;
  uint64_t ipv6_kept = 0;
  // Sampling, while it is on (--sampling auto): options data records read,
  // records whose bytes and packets were multiplied, records that took the
  // configured default or a forced rate, sampled records of no known rate,
  // and options records whose sampling cannot be renormalized.
  bool sampling = false;          // shown only when on (a setting, not summed)
  uint64_t options_records = 0;
  uint64_t scaled = 0;
  uint64_t rate_default = 0;
  uint64_t rate_forced = 0;
  uint64_t rate_unknown = 0;
  uint64_t options_ignored = 0;

  // Adds an interval's figures into a running total; `exporters` and
  // `allow_list` are levels and are taken over.
  void add(const DumpCounters& interval);
};

// The totals since start plus what the stats file says about the last dump.
struct CounterTotals {
  DumpCounters sum;
  uint64_t dumps = 0;
  double last_dump_seconds = 0;   // duration of the last dump
  int64_t last_dump_time = 0;     // when it ended, seconds since the epoch
  int64_t start_time = 0;         // when the collector started
};

// "2026-12-16T19:05:00Z": the UTC time of t.
std::string utc_timestamp(int64_t t);

// The line printed at every dump (newline included):
// "<UTC time> <program> dump: datagrams=... file=<file written>".
// An empty file means none was published (it failed; the error was reported).
std::string dump_line(const std::string& program, int64_t now, const DumpCounters& c,
                      double dump_seconds, const std::string& file);
// The line printed on SIGUSR1: the interval so far, no dump fields.
std::string interval_line(const std::string& program, int64_t now, const DumpCounters& c);

// The labels every stats file sample carries: collector="<program>", and
// quorix_instance="<instance>" unless instance is empty.
std::string prometheus_labels(const std::string& program, const std::string& instance);

// The stats file's contents in the Prometheus text exposition format.
std::string prometheus_text(const std::string& program, const CounterTotals& t,
                            const std::string& instance = "");

// Replaces path's contents atomically: a temporary file beside it (its name
// starts with a dot and does not end in .prom, so a textfile collector never
// reads it half written), written, flushed, closed and renamed over path.
// On failure: false, *err names the file and the error, path is unchanged.
bool replace_file_atomically(const std::string& path, const std::string& content,
                             std::string* err);

// Datagrams the kernel dropped because the socket's receive queue was full,
// since the socket was opened (the drops column of /proc/net/udp for the
// socket's inode). False when it cannot be read.
bool socket_queue_drops(int fd, uint64_t* drops);
