// The dump cycle: one dump file per interval. The receive thread closes an
// interval into an Interval value; the dump writer turns that into a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/alert_status.h"
#include "base/dump_counters.h"
#include "base/status.h"
#include "base/settings.h"
#include "format/dump_file.h"
#include "output/output.h"
#include "table/transaction_table.h"

// Alerts waiting for a header line (side none, or not changed: no alert).
struct PendingAlerts {
  DumpAlert entry;
  DumpAlert traffic;
  DumpRuleChange rule_change;
};

// Everything one dump file is made of, taken from the receive thread in O(1)
// at the dump instant.
struct Interval {
  TransactionTable* table = nullptr;  // the interval's transactions and cut list
  TransactionTable6* table6 = nullptr;  // its IPv6 ones (the IPv6 series only)
  std::string header;                 // the "CR..." line begun at the interval's start
  std::vector<ExporterRecord> exporters;  // v9 exporter statistics
  uint32_t t = 0;                     // dump time: the final name's second
  uint32_t router = 0;                // exporter address for the header (0: none)
  bool v9_counts = false;             // the header carries PR and PL
  int32_t pr = 0;
  int32_t pl = 0;
  PendingAlerts alerts;
  // Room for counters of the interval that later dump summaries report.
  struct Counters {
    uint64_t queued_behind = 0;  // dumps still waiting when this one was handed over
    DumpCounters figures;        // what the interval received, kept and dropped
    AlertStatus alerts;          // the baseline's alert state at the dump instant
  } counters;
};

// How a final name is claimed without replacing an existing file. AUTO asks
// the kernel for an exclusive rename and steps down by itself where the
// filesystem refuses that; tests pick the lower steps directly.
enum { DUMP_RENAME_AUTO = 0, DUMP_RENAME_LINK = 1, DUMP_RENAME_CHECK = 2 };
typedef int chown_F(const char* path, uid_t owner, gid_t group);

// Writes intervals to dump files, one at a time, in the order given. Owns
// the result list and the line encoding state; runs on one thread. One
// writer serves one file series: the IPv4 files (the interval's table,
// header and exporter lines), or with `ipv6` the .v6 files (the interval's
// IPv6 table under a header of "CR" and "NL" alone) with their own working
// log, final names and held-back run.
class DumpWriter {
 public:
  explicit DumpWriter(const Settings& s, bool ipv6 = false)
      : s_(s), ipv6_(ipv6), working_(ipv6 ? s.working_log6 : s.working_log),
        final_(ipv6 ? s.final_log6 : s.final_log) {}

  // Drains iv.table into the result list with the cut transactions, the
  // header and exporter lines; sorts; writes them scrambled into the working
  // log; publishes it under a final name and hands it to the owner. The
  // table comes back empty. Fails only when the lines cannot be held in
  // memory ("out of memory"); nothing is written then.
  qx::Status write(Interval& iv);
  // The writer is done: an interval still pending is reported lost.
  void end();
  // At start-up: a working log that ends in a damaged run (a crash while
  // writing) is cut back to its whole runs, the rest kept aside and
  // reported. Also done before any append to a working log this writer did
  // not leave itself.
  void check_working_log();

  // An interval kept in memory after its file could not be written whole.
  // Read on the writer's thread, or in tests with inline dumps.
  bool has_pending() const { return pending_.held; }
  size_t pending_records() const { return pending_.records; }
  // Intervals given up since start: a second failure while one was pending,
  // or the end with one pending.
  uint64_t lost_intervals() const { return lost_intervals_; }

  int rename_mode = DUMP_RENAME_AUTO;
  chown_F* chown_fn = nullptr;  // null: chown
  // The final name the last write() published; empty when it published none.
  std::string last_published;

 private:
  HeaderRecord header_record(const Interval& iv, std::string_view id) const;
  int rename_noreplace(const char* from, const char* to);
  std::string publish(uint32_t t);
  void write_file(const Interval& iv);
  class RunOut;
  void encode_run(const Interval& iv, RunOut& out, size_t* records);
  void report_lost();
  void keep_pending(const Interval& iv);
  off_t mend(int fd, off_t size);

  const Settings& s_;
  const bool ipv6_;
  const std::string& working_;  // the series' working log
  const std::string& final_;    // and its final name prefix
  ResultList lines_;
  std::vector<unsigned char> iobuf_;
  // A run whose file failed (the open, a write, the sync or the close): encoded
  // whole, it goes into the next file ahead of that interval's run. One
  // interval at most; a second failure gives up the older one.
  struct Pending {
    bool held = false;
    std::vector<unsigned char> bytes;
    size_t records = 0;  // transaction lines
    uint32_t t = 0;      // the dump time it would have been published at
  } pending_;
  uint64_t lost_intervals_ = 0;
  // The size of the working log as this writer last knew it whole (0: absent
  // or empty; -1: unknown, checked before the next append).
  off_t whole_size_ = -1;
};
