/*
 * Computes the loader's lag from the dump file list and the state, and renders the loader counters
 * and that lag as Prometheus text. set_pending refreshes the three lag fields that lag_text and
 * prometheus report. write renders the text and replaces the stats file.
 */
#include "load/stats.h"

#include <cstdio>

#include "base/clock.h"
#include "metrics/prometheus_text.h"

namespace load {

void Stats::set_pending(const std::vector<DumpFile>& files, const StateFile& state) {
  lag_files_ = lag_bytes_ = lag_seconds_ = 0;
  uint32_t oldest = 0, newest = 0;
  // newest counts every file, loaded or not, while oldest counts only pending ones. With files at
  // 100 and 250 loaded and at 160 and 220 pending, the lag is 2 files and 250 minus 160, which is
  // 90 seconds.
  for (const DumpFile& f : files) {
    if (f.time > newest) newest = f.time;
    if (state.loaded(f.path) || state.rejected(f.path)) continue;
    // The first pending file sets oldest whatever its time, since oldest starts at 0.
    if (lag_files_ == 0 || f.time < oldest) oldest = f.time;
    ++lag_files_;
    lag_bytes_ += f.size;
  }
  if (lag_files_ > 0) lag_seconds_ = newest - oldest;
}

std::string Stats::lag_text() const {
  return "lag: " + std::to_string(lag_files_) + " file(s), " + std::to_string(lag_bytes_) + " bytes not loaded, " +
         std::to_string(lag_seconds_) + " s behind the newest file";
}

std::string Stats::prometheus(const LoaderCounters& c) const {
  PromText p("instance=\"" + prom_label_value(instance_) + "\"");
  auto metric = [&](const char* name, const char* type, const char* help, const std::string& extra, uint64_t v) {
    // A null help continues the family just opened, so qx_load_rows_total gets one HELP and TYPE
    // line and four samples, one per table.
    if (help != nullptr) p.family(name, type, help);
    p.sample(name, extra, std::to_string(v));
  };
  metric("qx_load_files_loaded_total", "counter", "Dump files loaded.", "", c.files_loaded);
  metric("qx_load_files_rejected_total", "counter", "Dump files set aside as undecodable.", "", c.files_rejected);
  metric("qx_load_rows_total", "counter", "Rows inserted, by table.", ",table=\"transactions\"", c.rows[0]);
  metric("qx_load_rows_total", "counter", nullptr, ",table=\"exporter_stats\"", c.rows[1]);
  metric("qx_load_rows_total", "counter", nullptr, ",table=\"intervals\"", c.rows[2]);
  metric("qx_load_rows_total", "counter", nullptr, ",table=\"transactions6\"", c.rows[3]);
  metric("qx_load_file_bytes_total", "counter", "Bytes of the dump files loaded.", "", c.bytes_read);
  metric("qx_load_inserts_total", "counter", "Inserts sent, retries included.", "", c.inserts);
  metric("qx_load_insert_retries_total", "counter", "Inserts that failed and were tried again.", "", c.retries);
  metric("qx_load_checks_total", "counter", "Queries asking whether an insert had landed.", "", c.checks);
  metric("qx_load_waiting", "gauge", "1 while waiting for ClickHouse to answer or accept.", "", c.waiting ? 1 : 0);
  // A last_success of 0 means the server has never answered, so the age counts from the start.
  const int64_t since = c.last_success != 0 ? c.last_success : started_;
  const int64_t age = qx_clock::now().sec - since;
  // A negative age, from a clock set back, is shown as 0.
  metric("qx_load_seconds_since_success", "gauge",
         "Seconds since ClickHouse last answered or accepted (since the start before it first did).", "",
         age > 0 ? static_cast<uint64_t>(age) : 0);
  metric("qx_load_lag_files", "gauge", "Final logs not yet loaded.", "", lag_files_);
  metric("qx_load_lag_bytes", "gauge", "Bytes of the final logs not yet loaded.", "", lag_bytes_);
  metric("qx_load_lag_seconds", "gauge", "Seconds from the oldest file not loaded to the newest file.", "",
         lag_seconds_);
  return p.text();
}

void Stats::write(const LoaderCounters& c) {
  // With no path named, nothing is written.
  if (path_.empty()) return;
  if (qx::FileIoError e = write_stats_file(path_, prometheus(c))) {
    // Only the first failure in a row is printed. A success clears the flag, so a later failure is
    // printed again.
    if (!write_failed_) fprintf(stderr, "qx_load: %s\n", stats_file_error(e).c_str());
    write_failed_ = true;
  } else {
    write_failed_ = false;
  }
}

}  // namespace load
