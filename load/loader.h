// Loads dump files into ClickHouse exactly once. Each file becomes a fixed
// series of inserts (transactions in slices, exporter statistics,
// intervals), each within one server block so it lands whole or not at all.
// Small files of one day go together, up to --batch-files of them, one
// insert per table for the lot (still one block each, so a batch lands whole
// or not at all). The state file names the files whose inserts are under
// way; after a crash or an insert whose outcome is unknown, the server is
// asked whether that insert's rows are there before it is sent again (the
// files of a batch under way at a crash are asked for one by one). A retried insert carries
// the same bytes, so a ReplicatedMergeTree drops it as a repeat in any case.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "load/clickhouse.h"
#include "load/dir_watch.h"
#include "load/dump_rows.h"
#include "load/state_file.h"

namespace load {

struct LoaderOptions {
  std::string database = "quorix";
  EncodeOptions encode;         // instance, client identifier, slice size
  size_t batch_files = 1;       // small files of one day per insert (1: each alone)
  int retry_first_ms = 500;     // first wait after a failure; doubles up to
  int retry_max_ms = 30000;     // this
  int repeat_message_s = 600;   // a continuing wait is reported again after this
};

struct LoaderCounters {
  uint64_t files_loaded = 0, files_rejected = 0;
  uint64_t rows[kTables] = {0, 0, 0, 0};  // by Table
  uint64_t bytes_read = 0;       // dump file bytes of the files loaded
  uint64_t inserts = 0, retries = 0, checks = 0;
  bool server_up = false;
  bool waiting = false;
  int64_t last_success = 0;  // when the server last answered or accepted (0: not yet)
  uint64_t rows_found = 0;   // rows of inserts whose answer was lost, found stored
};

class Loader {
 public:
  // wait(ms) sleeps up to ms; false when the program is to stop.
  // log(text) writes one message line.
  using WaitFn = std::function<bool(int ms)>;
  using LogFn = std::function<void(const std::string&)>;
  Loader(ClickHouse* ch, StateFile* state, LoaderOptions o, WaitFn wait, LogFn log);

  // Loads every file of files (in the order given) that the state does not
  // list. Returns false when told to stop first. after_file runs after each
  // file or batch (for the stats file).
  bool load(const std::vector<DumpFile>& files, const std::function<void()>& after_file = {});

  // Runs before each wait for the server (the counters say waiting);
  // began: the first of a spell of waits.
  void on_wait(std::function<void(bool began)> fn) { on_wait_ = std::move(fn); }

  const LoaderCounters& counters() const { return c_; }
  // Fatal trouble with the state file itself: loading cannot go on.
  const std::string& fatal() const { return fatal_; }

 private:
  // need6: transactions6 is to be checked as well (a .v6 file is due).
  bool connect(bool need6);
  struct Encoded {
    const DumpFile* file = nullptr;
    FileRows rows;
  };
  // The next loadable file of todo from *j on into *out (files removed or
  // set aside are dealt with here). 1 found, 0 none left, -1 fatal. Small
  // files are decoded a few at a time, side by side, into decoded_.
  int next_file(const std::vector<const DumpFile*>& todo, size_t* j, Encoded* out);
  struct Decoded {
    const DumpFile* file = nullptr;
    FileRows rows;
    bool ok = false;
    std::string error;
  };
  std::deque<Decoded> decoded_;
  // Whether e may go in a batch, and whether it may join batch.
  bool batchable(const Encoded& e) const;
  bool joins(const std::vector<Encoded>& batch, const Encoded& e) const;
  bool load_batch(std::vector<Encoded>& batch, const std::string& next);
  // files: the one file of the insert, or the files of a batch
  bool send(const std::vector<std::string>& files, const Insert& in, size_t step, bool check_first);
  // present rows of an insert; -1 when the server could not be asked
  int64_t present(const std::vector<std::string>& files, const Insert& in, Reply* r);
  bool failed(const std::string& what, const Reply& r);
  // Waits until no insert of this instance runs on the server.
  bool settle();
  // Which of files (all .v6 or none) the server holds rows of in table.
  bool files_on_server(Table table, const std::vector<std::string>& files, std::set<std::string>* out);
  // Whether the server holds any row of this instance in the tables.
  bool instance_on_server(bool need6, bool* any);
  // Reconciles the state with the server for the files of todo (see above).
  bool reconcile(const std::vector<const DumpFile*>& todo, bool need6);
  std::string query_prefix() const;
  void recovered();

  ClickHouse* ch_;
  StateFile* state_;
  LoaderOptions o_;
  WaitFn wait_;
  LogFn log_;
  LoaderCounters c_;
  std::string fatal_;
  std::function<void(bool)> on_wait_;
  // Files whose inserts are each asked for before they are sent, loaded
  // alone: under way at a crash, or not vouched for by the state file.
  std::set<std::string> crashed_in_flight_;
  bool connected_ = false, checked6_ = false, reconciled_ = false;
  bool settled_ = false;  // an earlier run's inserts are known to have ended
  bool has_token_ = false, has_parallel_parsing_ = false;
  int delay_ms_ = 0;
  int64_t last_message_ = 0;
  uint64_t failures_ = 0;
};

}  // namespace load
