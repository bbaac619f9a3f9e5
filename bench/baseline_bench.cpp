// Cost of the baseline work the receive loop does: one step within an hour,
// the build of a full hour of samples, and loading and saving the data file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "baseline/baseline.h"
#include "base/clock.h"
#include "base/settings.h"
#include "table/transaction_table.h"

#include "rules/rule_set.h"
#include "tests/support/rule_set.h"
#include "tests/support/baseline.h"

static Baseline bl;

namespace {

// Sends the module's messages to /dev/null while a benchmark runs, so they
// neither cost terminal time nor mix with the report.
class Quiet {
 public:
  Quiet() {
    fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Quiet() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

const int64_t kMonday10 = 1772445600;  // 2026-03-02 10:00:00 UTC

void setup(long interval, int toSec) {
  setenv("TZ", "UTC", 1);
  qxtest::restart_baseline(bl);
  bl.settings().interval = interval;
  bl.settings().alert_to_sec = toSec;
  bl.settings().entry_upper_fold = bl.settings().entry_lower_fold = bl.settings().bytes_upper_fold = bl.settings().bytes_lower_fold = 2;
  bl.settings().use_abs_bytes_upper = bl.settings().use_abs_bytes_lower = 0;
  bl.settings().upper_duration = bl.settings().lower_duration = UINT_MAX;
  bl.settings().max_build_times = 10;
  bl.settings().valid_points = 1;
  bl.clear_rule_sets();
  bl.add_rule_set("", "", "");
  qx_clock::set_fake(kMonday10 + 1);
  bl.start();
}

std::string scratch(const char* name) {
  const char* base = getenv("TMPDIR");
  return std::string(base ? base : "/tmp") + "/" + name + std::to_string(getpid());
}

// One baseline step inside the collected hour, evaluated against the hour's
// own baseline, at one-second sampling.
void BM_StepWithinHour(benchmark::State& state) {
  setup(1, 1);
  const int h = 1 * 24 + 10;
  bl.table().set_builds(h, 1);
  bl.table().edit(h).trans_mean = 100;
  bl.table().edit(h).trans_devia = 10;
  bl.table().edit(h).bytes_mean = 1e6;
  bl.table().edit(h).bytes_devia = 1e5;
  Quiet quiet;
  double n = 0;
  for (auto _ : state) {
    if (bl.samples().size() >= MAX_SAMPLES) bl.samples().restart(bl.samples().day(), bl.samples().hour());
    bl.samples().set_counts(90 + static_cast<double>(static_cast<int>(n) % 20), 1e6);
    bl.step(g_rs);
    n += 1;
  }
  benchmark::DoNotOptimize(bl.samples().size());
}
BENCHMARK(BM_StepWithinHour);

// Folding a full hour of 3600 samples into its slot.
void BM_BuildFullHour(benchmark::State& state) {
  setup(1, 1);
  for (int i = 0; i < MAX_SAMPLES; ++i) {
    bl.samples().set_counts(100 + i % 17, 1e6 + i * 13);
    bl.samples().save();
  }
  Quiet quiet;
  for (auto _ : state) {
    bl.table().set_builds(34, 0);
    bl.build_hour(1, 10, false, kMonday10 + 3600);
  }
  state.SetItemsProcessed(state.iterations() * MAX_SAMPLES);
}
BENCHMARK(BM_BuildFullHour);

// Saving the whole data file: format, temporary file, sync, rename.
void BM_SaveDataFile(benchmark::State& state) {
  setup(600, 0);
  for (int s = 0; s < HOURS_PER_WEEK; ++s) {
    bl.table().set_builds(s, 3);
    bl.table().edit(s).trans_mean = 1234.5 + s;
    bl.table().edit(s).bytes_mean = 9.87e9 + s;
  }
  std::string path = scratch("qx_baseline_bench_save_");
  Quiet quiet;
  for (auto _ : state) {
    if (bl.save_data_file(path.c_str()) != 1) state.SkipWithError("save failed");
  }
  unlink(path.c_str());
}
BENCHMARK(BM_SaveDataFile)->Unit(benchmark::kMicrosecond);

// Loading a complete data file.
void BM_LoadDataFile(benchmark::State& state) {
  setup(600, 0);
  for (int s = 0; s < HOURS_PER_WEEK; ++s) {
    bl.table().set_builds(s, 3);
    bl.table().edit(s).trans_mean = 1234.5 + s;
  }
  std::string path = scratch("qx_baseline_bench_load_");
  bl.save_data_file(path.c_str());
  Quiet quiet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bl.read_data_file(path.c_str()));
  }
  unlink(path.c_str());
}
BENCHMARK(BM_LoadDataFile)->Unit(benchmark::kMicrosecond);

}  // namespace
