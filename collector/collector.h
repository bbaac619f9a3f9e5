// The collector object: owns the settings, the transaction tables, the
// header state of the interval being received, the rule set in force, the
// v9 exporter state, the baseline, and the dump writer with its thread. The
// baseline is read and changed on the receive thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collector/allow_list.h"
#include "base/dump_counters.h"
#include "metrics/collector_stats.h"
#include "base/message_limiter.h"
#include "base/settings.h"
#include "base/status.h"
#include "baseline/baseline.h"
#include "base/datagram_sender.h"
#include "collector/datagram_intake.h"
#include "collector/hand_over.h"
#include "collector/hook_runner.h"
#include "base/sampling_rates.h"
#include "decode/decode_report.h"
#include "decode/sampling.h"
#include "decode/v9.h"
#include "rules/reduce.h"
#include "rules/rule_set.h"
#include "output/dump.h"
#include "table/block_pool.h"
#include "table/transaction_table.h"

class Collector {
 public:
  // threaded: dumps run on their own thread; else inline at the dump
  // instant. s must outlive the collector; it is read, never changed.
  Collector(const Settings& s, bool threaded);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const Settings& settings() const { return s_; }

  // Allocates both transaction tables (and the v9 tables).
  qx::Status create_tables();
  // Reads the allow list the settings name, if any; a failure names the
  // file and line.
  qx::Status load_allow_list();
  const AllowList& allow_list() const { return allow_; }
  // Reads the sampling rates file the settings name, if any; a failure
  // names the file and line.
  qx::Status load_sampling_rates();
  const SamplingRates& sampling_rates() const { return rates_; }

  // Begins the first interval (its header line) and starts the writer.
  void start();

  // Takes one datagram from `from` through the intake: refused when an
  // allow list is in force that does not name the sender (or its identity
  // is another exporter's), else decoded, reduced and saved.
  void decode_datagram(const uint8_t* buf, size_t len, const DatagramSender& from) {
    intake_.take(buf, len, from);
    end_batch();
  }
  // An IPv4 sender, by its address (host order).
  void decode_datagram(const uint8_t* buf, size_t len, uint32_t src) {
    decode_datagram(buf, len, DatagramSender::ipv4(src));
  }
  // decode_datagram() for the datagrams of one receive batch: their IPv4
  // records are held back and saved, in order, at end_batch(), so that the
  // table's fetches ahead run over the whole batch rather than one
  // datagram at a time.
  void decode_in_batch(const uint8_t* buf, size_t len, const DatagramSender& from) {
    intake_.take(buf, len, from);
  }
  // Saves the records held back. Nothing reads the table before it: it
  // ends every batch, and a dump calls it first.
  void end_batch() {
    if (!held_.empty()) save_held();
  }

  // The dump instant: the baseline step, then the interval is handed to the
  // writer. Returns 0, or the status the collector must end with.
  int dump_instant();
  // The interval's hand-over alone, without the baseline step.
  void dump();
  // Hands over the last interval, lets the writer finish every queued dump,
  // saves the baseline.
  void finish();

  // Adds a flow record to the interval being received.
  void save(const FlowRecord& r) {
    end_batch();
    ++figures_.records;
    cur_->save(r, s_.max_duration, counters_);
  }
  // Adds an IPv6 flow record (the IPv6 series only). Its new keys and bytes
  // reach the baseline only with ipv6Baseline.
  void save6(const FlowRecord6& r) {
    // The traffic counters add up in the order the records came.
    end_batch();
    cur6_->save(r, s_.max_duration, baseline_.settings().ipv6_baseline ? counters_ : counters6_);
  }

  // The socket whose kernel queue drops the counters report (-1: none).
  // Set before start().
  void set_socket(int fd) { socket_fd_ = fd; }
  // Datagrams the receive buffer cut short.
  void count_truncated(uint64_t n) { figures_.truncated += n; }
  // The counters of the interval being received, so far.
  DumpCounters interval_so_far() const;
  // "qx_nf" or "quorix_nf", as the counters name the collector.
  const char* program() const { return s_.v9() ? "quorix_nf" : "qx_nf"; }
  // --instance, else "<program>:<port>": how the commands name this collector.
  std::string instance_name() const;

  TrafficCounters& counters() { return counters_; }
  TransactionTable& table() { return *cur_; }
  // Receive-side header state of the interval being received.
  const std::string& header() const { return header_; }
  uint32_t& router_ip() { return intake_.router_ip(); }
  V9State& v9() { return v9_; }
  RuleSet& rules() { return rules_; }
  Baseline& baseline() { return baseline_; }
  // The writer; for tests that run dumps inline and replace its file steps.
  DumpWriter& writer() { return writer_; }
  DumpWriter& writer6() { return writer6_; }
  // The IPv6 table of the interval being received; null without the series.
  TransactionTable6* table6() { return cur6_; }

 private:
  void writer_loop();
  // Writes one interval and reports it: the counters line, the stats file.
  void write_and_report(Interval& iv);
  // Closes the interval's counters and starts the next interval's.
  DumpCounters take_figures();
  // Prints the baseline's new events and hands them to the alert command.
  void publish_alert_events();
  // Hands a published file to the dump command.
  void run_dump_command(const std::string& file, const DumpCounters& f, double seconds,
                        int64_t now);
  // Hook runs dropped and failed since the last call, into f.
  void take_hook_counts(DumpCounters* f);
  // Holds decoded, reduced IPv4 records back until end_batch().
  void hold(const FlowRecord* r, size_t n);
  void save_held();

  const Settings& s_;
  bool threaded_;
  // Storage for new transactions, made ready off the receive thread.
  std::unique_ptr<qx::BlockPool> block_pool_;
  std::unique_ptr<qx::BlockPool> block_pool6_;  // the IPv6 tables' own
  std::vector<std::unique_ptr<TransactionTable>> tables_;
  TransactionTable* cur_ = nullptr;
  std::vector<std::unique_ptr<TransactionTable6>> tables6_;
  TransactionTable6* cur6_ = nullptr;
  TrafficCounters counters_;
  std::vector<FlowRecord> held_;  // IPv4 records of the batch, not yet saved
  TrafficCounters counters6_;  // IPv6 traffic the baseline does not count
  std::string header_;       // header line of the interval being received
  V9State v9_;
  SamplingRates rates_;        // --sampling-rates
  ClassicSampling classic_sampling_;
  RuleSet rules_;
  Baseline baseline_;
  HandOver hand_over_;
  DumpWriter writer_;
  DumpWriter writer6_;
  std::thread thread_;

  // Receive side: what the interval being received took in and dropped.
  DumpCounters figures_;
  AllowList allow_;
  MessageLimiter limiter_;
  DecodeReport report_;
  // Allow list, identities, decoding and reduction into this collector's
  // tables (after everything it refers to).
  DatagramIntake intake_;
  int socket_fd_ = -1;
  // Operator commands per alert event and per published file (null: none).
  std::unique_ptr<HookRunner> alert_hook_;
  std::unique_ptr<HookRunner> dump_hook_;
  // Writer side: the sums since start.
  CounterTotals totals_;
  HookRunner::Counts alert_hook_seen_;
  HookRunner::Counts dump_hook_seen_;
  uint64_t kernel_drops_seen_ = 0;
};
