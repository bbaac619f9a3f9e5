// Settings of one collector, taken from the command line at start-up and
// read-only afterwards, and the collector flavour chosen by the entry point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/addr6.h"
#include "base/client_id.h"

enum class Flavour { Classic, V9 };

struct Settings {
  Flavour flavour = Flavour::Classic;
  uint32_t hash_size = 0;       // -hs: transaction table slots
  long max_duration = 0;        // -md: seconds a transaction may span
  long alarm_duration = 0;      // -ad: dump interval in seconds
  int user_id = 0;              // -uid: owner of final logs
  int group_id = 0;             // -gid: group of final logs
  std::string final_log;        // -d: final log prefix
  std::string working_log;      // -w: working log path
  std::string baseline_conf;    // baseline configuration path
  uint32_t itf_ip = 0;          // listening address, host order
  // --listen [ADDR6]:PORT: an IPv6 listening address (in place of itf_ip)
  bool listen6 = false;
  qx::Addr6 itf_ip6;
  int mon_port = 0;             // listening port
  std::string stats_file;       // --stats-file: counters for node_exporter; empty: none
  std::string allow_file;       // --allow: exporters that may send; empty: any
  std::string instance;         // --instance: names this collector in metrics and hooks; empty: none given
  std::vector<std::string> alert_command;  // --alert-command, as words; empty: none
  std::vector<std::string> dump_command;   // --dump-command, as words; empty: none
  int hook_timeout = 10;        // --hook-timeout: seconds a command may run
  // The IPv6 series (v9 collector only): final log prefix and working log
  // of the .v6 files, and the IPv6 table's slots. Off while final_log6 is
  // empty.
  std::string final_log6;
  std::string working_log6;
  uint32_t hash_size6 = 0;
  // Sampling (--sampling auto): bytes and packets multiplied by the rate
  // each record was sampled at; off keeps every record as sent.
  bool sampling = false;
  bool sampling_drop_unknown = false;  // --sampling-unknown drop
  std::string sampling_rates_file;     // --sampling-rates; empty: none
  ClientId client_id;           // QX_CLIENT_ID: mixed into the dump files' line encoding

  bool ipv6() const { return !final_log6.empty(); }

  bool v9() const { return flavour == Flavour::V9; }
};
