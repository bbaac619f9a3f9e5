// The collector object: owns the settings, the transaction tables, the
// header state of the interval being received, the rule set in force, the
// v9 exporter state, the baseline, and the dump writer with its thread. The
// baseline is read and changed on the receive thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "baseline/baseline.h"
#include "collector/hand_over.h"
#include "decode/v9.h"
#include "rules/rule_set.h"
#include "output/dump.h"
#include "table/transfer.h"

class Collector {
 public:
  // threaded: dumps run on their own thread; else inline at the dump
  // instant. s must outlive the collector; it is read, never changed.
  Collector(const Settings& s, bool threaded);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const Settings& settings() const { return s_; }

  // Allocates both transaction tables (and the v9 tables). False after the
  // message.
  bool create_tables();
  // Begins the first interval (its header line) and starts the writer.
  void start();

  // Decodes one datagram from the exporter at src (host order).
  void decode_datagram(const uint8_t* buf, size_t len, uint32_t src);

  // The dump instant: the baseline step, then the interval is handed to the
  // writer. Returns 0, or the status the collector must end with.
  int dump_instant();
  // The interval's hand-over alone, without the baseline step.
  void dump();
  // Hands over the last interval, lets the writer finish every queued dump,
  // saves the baseline.
  void finish();

  // Adds a flow record to the interval being received.
  void save(const transfer_T& r) { cur_->save(r, s_.max_duration, counters_); }

  TrafficCounters& counters() { return counters_; }
  TransactionTable& table() { return *cur_; }
  // Receive-side header state of the interval being received.
  const std::string& header() const { return header_; }
  uint32_t& router_ip() { return router_ip_; }
  V9State& v9() { return v9_; }
  RuleSet& rules() { return rules_; }
  Baseline& baseline() { return baseline_; }
  // The writer; for tests that run dumps inline and replace its file steps.
  DumpWriter& writer() { return writer_; }

 private:
  void writer_loop();

  const Settings& s_;
  bool threaded_;
  std::vector<std::unique_ptr<TransactionTable>> tables_;
  TransactionTable* cur_ = nullptr;
  TrafficCounters counters_;
  std::string header_;       // header line of the interval being received
  uint32_t router_ip_ = 0;   // classic: source of the latest datagram
  V9State v9_;
  RuleSet rules_;
  Baseline baseline_;
  HandOver hand_over_;
  DumpWriter writer_;
  std::thread thread_;
};
