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
  bl.baselineInterval = interval;
  bl.alertToSec = toSec;
  bl.entryUpperFold = bl.entryLowerFold = bl.bytesUpperFold = bl.bytesLowerFold = 2;
  bl.useAbsBytesUpper = bl.useAbsBytesLower = 0;
  bl.upperDuration = bl.lowerDuration = UINT_MAX;
  bl.maxBuildTimes = 10;
  bl.validPoints = 1;
  bl.rule_num = 1;
  qx_clock::set_fake(kMonday10 + 1);
  bl.setInitialConditions();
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
  bl.build_flag[h] = 1;
  bl.trans_aver_baseline[h] = 100;
  bl.trans_devia_baseline[h] = 10;
  bl.bytes_aver_baseline[h] = 1e6;
  bl.bytes_devia_baseline[h] = 1e5;
  Quiet quiet;
  double n = 0;
  for (auto _ : state) {
    if (bl.minSaved >= MAX_SAMPLES) bl.minSaved = 0;
    bl.trans_count = 90 + static_cast<double>(static_cast<int>(n) % 20);
    bl.byte_count = 1e6;
    bl.scheduleBaseline(g_rs);
    n += 1;
  }
  benchmark::DoNotOptimize(bl.minSaved);
}
BENCHMARK(BM_StepWithinHour);

// Folding a full hour of 3600 samples into its slot.
void BM_BuildFullHour(benchmark::State& state) {
  setup(1, 1);
  for (int i = 0; i < MAX_SAMPLES; ++i) {
    bl.trans_count = 100 + i % 17;
    bl.byte_count = 1e6 + i * 13;
    bl.saveThisMinute(1, 10, 0);
  }
  Quiet quiet;
  for (auto _ : state) {
    bl.build_flag[34] = 0;
    bl.buildThisHour(1, 10, 0, kMonday10 + 3600);
  }
  state.SetItemsProcessed(state.iterations() * MAX_SAMPLES);
}
BENCHMARK(BM_BuildFullHour);

// Saving the whole data file: format, temporary file, sync, rename.
void BM_SaveDataFile(benchmark::State& state) {
  setup(600, 0);
  for (int s = 0; s < HOURS_PER_WEEK; ++s) {
    bl.build_flag[s] = 3;
    bl.trans_aver_baseline[s] = 1234.5 + s;
    bl.bytes_aver_baseline[s] = 9.87e9 + s;
  }
  std::string path = scratch("qx_baseline_bench_save_");
  Quiet quiet;
  for (auto _ : state) {
    if (bl.dumpBaseline(path.c_str()) != 1) state.SkipWithError("save failed");
  }
  unlink(path.c_str());
}
BENCHMARK(BM_SaveDataFile)->Unit(benchmark::kMicrosecond);

// Loading a complete data file.
void BM_LoadDataFile(benchmark::State& state) {
  setup(600, 0);
  for (int s = 0; s < HOURS_PER_WEEK; ++s) {
    bl.build_flag[s] = 3;
    bl.trans_aver_baseline[s] = 1234.5 + s;
  }
  std::string path = scratch("qx_baseline_bench_load_");
  bl.dumpBaseline(path.c_str());
  Quiet quiet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bl.readOldBaseline(path.c_str()));
  }
  unlink(path.c_str());
}
BENCHMARK(BM_LoadDataFile)->Unit(benchmark::kMicrosecond);

}  // namespace
