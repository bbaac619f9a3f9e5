// What a collector received, kept and dropped, counted per dump interval and
// shown to the operator: one line on standard output at every dump (and on
// SIGUSR1), the same figures summed since start in a stats file in the
// Prometheus text exposition format, and some in the dump command's
// environment. Nothing of this goes into dump files. Each counter is named
// once, in kCounterFields below, and every one of those outputs is made
// from that table.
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
  // alert and dump command runs: not started (too many waiting), failed
  uint64_t hooks_dropped = 0;
  uint64_t hooks_failed = 0;
  // The IPv6 series: IPv6 records decoded, and of those the ones summed
  // into an IPv6 transaction (the rest found the table full).
  uint64_t ipv6_records = 0;
  uint64_t ipv6_kept = 0;
  // Sampling (--sampling auto): options data records read, records whose
  // bytes and packets were multiplied, records that took the configured
  // default or a forced rate, sampled records of no known rate, and options
  // records whose sampling cannot be renormalized.
  uint64_t options_records = 0;
  uint64_t scaled = 0;
  uint64_t rate_default = 0;
  uint64_t rate_forced = 0;
  uint64_t rate_unknown = 0;
  uint64_t options_ignored = 0;

  // The settings that add counters to the outputs (not summed). Each is off
  // unless its feature is in use, so the line and the stats file of a
  // collector without it keep the fields that scripts and dashboards read.
  bool allow_list = false;  // an allow list is in force: not_allowed
  bool hooks = false;       // an alert or dump command is configured: hooks_*
  bool ipv6 = false;        // IPv6 is on: ipv6_*
  bool sampling = false;    // sampling is on: options_records ... options_ignored

  // Adds an interval's figures into a running total; levels (`exporters`)
  // and the settings (`allow_list`, `hooks`, `ipv6`, `sampling`) are taken over.
  void add(const DumpCounters& interval);
};

// When a counter is shown: always, or while the setting it belongs to is on.
enum class CounterShown : uint8_t { Always, AllowList, Hooks, Ipv6, Sampling };

// One counter: where it is kept and what every output calls it.
struct CounterField {
  uint64_t DumpCounters::*member;
  const char* line_name;  // "name=value" in the counters line
  CounterShown shown;
  bool level;             // a level (taken over when summed), not a count
  // The stats file: the metric family (null: not in the stats file), the
  // family's type and help (null on the samples after a family's first),
  // and the sample's cause label (null: none).
  const char* metric;
  const char* type;
  const char* help;
  const char* cause;
  // The dump command's environment variable (null: not passed).
  const char* env;
};

// In the order of the counters line; the stats file and the environment
// keep the same order.
inline constexpr CounterField kCounterFields[] = {
    {&DumpCounters::datagrams, "datagrams", CounterShown::Always, false,
     "quorix_datagrams_received_total", "counter", "Datagrams taken off the socket.", nullptr,
     "QX_DATAGRAMS"},
    {&DumpCounters::records, "records", CounterShown::Always, false,
     "quorix_records_decoded_total", "counter",
     "Flow records decoded and handed to the transaction table.", nullptr, "QX_RECORDS"},
    {&DumpCounters::kept, "kept", CounterShown::Always, false, "quorix_records_kept_total",
     "counter", "Flow records summed into a transaction.", nullptr, "QX_KEPT"},
    {&DumpCounters::table_full, "table_full", CounterShown::Always, false,
     "quorix_records_dropped_total", "counter", "Flow records dropped, by cause.", "table_full",
     "QX_TABLE_FULL"},
    {&DumpCounters::allocation, "allocation", CounterShown::Always, false,
     "quorix_records_dropped_total", "counter", nullptr, "allocation", "QX_ALLOCATION"},
    {&DumpCounters::ineligible_template, "ineligible_template", CounterShown::Always, false,
     "quorix_records_dropped_total", "counter", nullptr, "ineligible_template", nullptr},
    {&DumpCounters::unknown_template, "unknown_template_flowsets", CounterShown::Always, false,
     "quorix_flowsets_dropped_total", "counter",
     "Data flowsets dropped whole because their template is unknown.", "unknown_template",
     nullptr},
    {&DumpCounters::unsupported_version, "unsupported_version", CounterShown::Always, false,
     "quorix_datagrams_dropped_total", "counter", "Datagrams dropped whole, by cause.",
     "unsupported_version", nullptr},
    {&DumpCounters::truncated, "truncated", CounterShown::Always, false,
     "quorix_datagrams_dropped_total", "counter", nullptr, "truncated", nullptr},
    {&DumpCounters::exporter_table_full, "exporter_table_full", CounterShown::Always, false,
     "quorix_datagrams_dropped_total", "counter", nullptr, "exporter_table_full", nullptr},
    {&DumpCounters::malformed, "malformed", CounterShown::Always, false,
     "quorix_datagrams_dropped_total", "counter", nullptr, "malformed", nullptr},
    // with the other causes of whole datagrams dropped
    {&DumpCounters::not_allowed, "not_allowed", CounterShown::AllowList, false,
     "quorix_datagrams_dropped_total", "counter", nullptr, "not_allowed", nullptr},
    {&DumpCounters::exporters, "exporters", CounterShown::Always, true, "quorix_exporters",
     "gauge", "Exporters known.", nullptr, "QX_EXPORTERS"},
    {&DumpCounters::kernel_drops, "kernel_drops", CounterShown::Always, false,
     "quorix_kernel_receive_drops_total", "counter",
     "Datagrams the kernel dropped because the socket's receive queue was full.", nullptr,
     "QX_KERNEL_DROPS"},
    {&DumpCounters::suppressed, "suppressed", CounterShown::Always, false,
     "quorix_messages_suppressed_total", "counter",
     "Repeated messages not printed (once per exporter and interval).", nullptr, nullptr},
    // the stats file counts the runs per command in families of its own
    {&DumpCounters::hooks_dropped, "hooks_dropped", CounterShown::Hooks, false, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {&DumpCounters::hooks_failed, "hooks_failed", CounterShown::Hooks, false, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {&DumpCounters::ipv6_records, "ipv6_records", CounterShown::Ipv6, false,
     "quorix_ipv6_records_decoded_total", "counter", "IPv6 flow records decoded.", nullptr,
     nullptr},
    {&DumpCounters::ipv6_kept, "ipv6_kept", CounterShown::Ipv6, false,
     "quorix_ipv6_records_kept_total", "counter",
     "IPv6 flow records summed into an IPv6 transaction.", nullptr, nullptr},
    {&DumpCounters::options_records, "options_records", CounterShown::Sampling, false,
     "quorix_options_records_total", "counter", "Options data records read.", nullptr, nullptr},
    {&DumpCounters::scaled, "scaled", CounterShown::Sampling, false,
     "quorix_sampled_records_total", "counter",
     "Flow records by the sampling rate they took: scaled (bytes and packets "
     "multiplied), default, forced, unknown (sampled, no rate known).",
     "scaled", nullptr},
    {&DumpCounters::rate_default, "rate_default", CounterShown::Sampling, false,
     "quorix_sampled_records_total", "counter", nullptr, "rate_default", nullptr},
    {&DumpCounters::rate_forced, "rate_forced", CounterShown::Sampling, false,
     "quorix_sampled_records_total", "counter", nullptr, "rate_forced", nullptr},
    {&DumpCounters::rate_unknown, "rate_unknown", CounterShown::Sampling, false,
     "quorix_sampled_records_total", "counter", nullptr, "rate_unknown", nullptr},
    {&DumpCounters::options_ignored, "options_ignored", CounterShown::Sampling, false,
     "quorix_options_ignored_total", "counter",
     "Options records whose sampling cannot be renormalized.", nullptr, nullptr},
};

// Whether c shows the counter f (its setting is on).
bool counter_shown(const DumpCounters& c, const CounterField& f);
