#include "load/load_run.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "load/clickhouse.h"
#include "load/dir_watch.h"
#include "load/loader.h"
#include "load/schema_setup.h"
#include "load/state_file.h"
#include "load/stats.h"
#include "load/stop_signals.h"

namespace load {

namespace {

void log_line(const std::string& s) {
  fprintf(stderr, "qx_load: %s\n", s.c_str());
  fflush(stderr);
}

// Files removed from a directory (the operator's clean-up of old dumps)
// leave the state file, so it holds about what the directories hold. Only a
// directory that was read and still holds a final log counts: an unmounted
// or emptied one forgets nothing.
void forget_removed(StateFile* state, const std::vector<std::string>& dirs, const std::vector<std::string>& errors,
                    const std::vector<DumpFile>& files) {
  std::set<std::string> present, live_dirs;
  for (const DumpFile& f : files) {
    present.insert(f.path);
    live_dirs.insert(f.path.substr(0, f.path.rfind('/')));
  }
  for (const std::string& d : dirs)
    for (const std::string& e : errors)
      if (e.rfind(d + ":", 0) == 0) live_dirs.erase(d);
  std::string error;
  if (!state->forget(
          [&](const std::string& path) {
            size_t slash = path.rfind('/');
            return slash != std::string::npos && live_dirs.count(path.substr(0, slash)) != 0 &&
                   present.count(path) == 0;
          },
          &error))
    log_line(error);
}

// The closing line of --once.
std::string once_summary(const LoaderCounters& c) {
  return "loaded " + std::to_string(c.files_loaded) + " file(s): " + std::to_string(c.rows[0]) + " transactions, " +
         std::to_string(c.rows[1]) + " exporter statistics, " + std::to_string(c.rows[2]) + " intervals, " +
         std::to_string(c.rows[3]) + " IPv6 transactions" +
         (c.rows_found != 0 ? " (" + std::to_string(c.rows_found) + " rows of them found stored after an answer was lost)"
                            : "") +
         (c.files_rejected != 0 ? "; " + std::to_string(c.files_rejected) + " set aside" : "");
}

// Until a final log appears, the rescan falls due, or a stop signal: false
// on the stop.
bool wait_for_files(StopSignals* stop, DirWatch* watch, uint64_t rescan_s) {
  const int64_t until = qx_clock::now().sec + static_cast<int64_t>(rescan_s);
  for (;;) {
    const int64_t left = until - qx_clock::now().sec;
    if (left <= 0) return true;
    const int r = stop->wait_for(watch->fd(), static_cast<int>(left * 1000));
    if (r < 0) return false;
    if (r > 0 && watch->drain()) return true;
  }
}

// One loading run over the directories: the state, the watch, the loader
// and its counters, kept together for the passes.
class LoadRun {
 public:
  LoadRun(const LoadSettings& s, ClickHouse* ch, StopSignals* stop)
      : s_(s),
        stop_(stop),
        ch_(ch),
        state_(s.state_path) {}

  int run() {
    std::string error;
    if (!state_.open(&error)) {
      log_line(error);
      return 1;
    }
    if (!state_.damage().empty()) log_line(state_.damage() + "; asking ClickHouse which files it holds");
    if (!s_.once)
      for (const std::string& d : s_.dirs)
        if (!watch_.add(d, &error)) log_line(error + " (found by the rescan only)");
    // The loader takes the files under way from the state as read.
    loader_.emplace(ch_, &state_, s_.loader, [this](int ms) { return stop_->wait(ms); }, log_line);
    stats_.emplace(s_.stats_path, s_.loader.encode.instance, qx_clock::now().sec);
    // While the server is awaited the stats file still moves (the waiting
    // gauge, the age of the last success) and the lag is logged as the wait
    // begins and every minute it lasts.
    loader_->on_wait([this](bool began) {
      stats_->write(loader_->counters());
      log_lag(began);
    });
    while (pass()) {
      if (s_.once) {
        log_line(once_summary(loader_->counters()));
        break;
      }
      if (!wait_for_files(stop_, &watch_, s_.rescan_s)) break;
    }
    return status_;
  }

 private:
  // One scan and the loading of what it found; false when the run ends
  // (told to stop, or the state file failed).
  bool pass() {
    std::vector<std::string> errors, links;
    const std::vector<DumpFile> files = scan_dump_dirs(s_.dirs, &errors, &links);
    for (const std::string& e : errors) log_line(e);
    for (const std::string& l : links)
      if (links_named_.insert(l).second) log_line(l + ": a symbolic link, not loaded (only regular files are)");
    if (!errors.empty()) status_ = 1;
    forget_removed(&state_, s_.dirs, errors, files);
    stats_->set_pending(files, state_);
    stats_->write(loader_->counters());
    log_lag(s_.once);
    const uint64_t rejected = loader_->counters().files_rejected;
    const bool done = loader_->load(files, [&] {
      stats_->loaded_one(files, state_);
      stats_->write(loader_->counters());
    });
    if (loader_->counters().files_rejected != rejected) status_ = 1;
    if (!loader_->fatal().empty()) {
      log_line(loader_->fatal());
      status_ = 1;
      return false;
    }
    stats_->set_pending(files, state_);
    stats_->write(loader_->counters());
    return done;
  }

  // The lag line: when asked (now), else at most once a minute.
  void log_lag(bool now) {
    const int64_t t = qx_clock::now().sec;
    if (stats_->lag_files() > 0 && (now || t - last_lag_log_ >= 60)) {
      log_line(stats_->lag_text());
      last_lag_log_ = t;
    }
  }

  const LoadSettings& s_;
  StopSignals* stop_;
  ClickHouse* ch_;
  StateFile state_;
  DirWatch watch_;
  std::optional<Loader> loader_;  // made once the state is read
  std::optional<Stats> stats_;
  int status_ = 0;
  int64_t last_lag_log_ = 0;
  std::set<std::string> links_named_;
};

}  // namespace

int run_load(const LoadSettings& s) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 0;
  {
    StopSignals stop;
    ClickHouse ch(s.server);
    if (s.init_schema)
      status = init_schema(&ch, s.schema, [&stop](int ms) { return stop.wait(ms); }, log_line,
                           s.loader.retry_max_ms);
    if (status == 0 && !s.dirs.empty()) status = LoadRun(s, &ch, &stop).run();
  }
  curl_global_cleanup();
  return status;
}

}  // namespace load
