// The loader's counters and lag: in its log and, with --stats-file, in a
// Prometheus text file replaced whole on every change (as the collectors'
// stats file is).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "load/dir_watch.h"
#include "load/loader.h"
#include "load/state_file.h"

namespace load {

class Stats {
 public:
  // started: when the loader started (the age of the last success counts
  // from there until the server first answers).
  Stats(std::string path, std::string instance, int64_t started)
      : path_(std::move(path)), instance_(std::move(instance)), started_(started) {}

  // Lag: the final logs not yet loaded (nor set aside), their bytes, and the
  // seconds from the oldest of them to the newest final log.
  void set_pending(const std::vector<DumpFile>& files, const StateFile& state);
  // Recomputes the lag after a file was loaded.
  void loaded_one(const std::vector<DumpFile>& files, const StateFile& state) { set_pending(files, state); }
  uint64_t lag_files() const { return lag_files_; }
  std::string lag_text() const;
  std::string prometheus(const LoaderCounters& c) const;
  // Writes the stats file (when one is named); a failure is reported once.
  void write(const LoaderCounters& c);

 private:
  std::string path_, instance_;
  int64_t started_;
  uint64_t lag_files_ = 0, lag_bytes_ = 0, lag_seconds_ = 0;
  bool write_failed_ = false;
};

}  // namespace load
