#!/usr/bin/env bash
# Installs what the suite needs when it is missing (as root; otherwise it
# prints the apt-get line and stops), builds everything twice (release, and
# ASan+UBSan with the fuzzers) and runs the whole test suite in both builds,
# then each fuzzer for a short while. The time of each phase is printed at
# the end (and added to QX_PHASE_TIMES when .ci/run gathers them).
#
# The sanitizer build runs the suite without the ClickHouse cluster tests
# (LoadClusterE2E): they spend minutes starting and killing ClickHouse and
# ZooKeeper, and the loader code they reach is the code the single-server
# load tests run under the sanitizers too. QX_ASAN_ALL=1 runs them as well.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
JOBS=${JOBS:-$(nproc)}
# 30 s a fuzzer: at the sanitizer build's -O1 that is tens of thousands to a
# million inputs each, from the kept corpora; longer runs are scripts/fuzz.sh's.
FUZZ_SECONDS=${FUZZ_SECONDS:-30}

qx_phases_own=0
if [ -z "${QX_PHASE_TIMES:-}" ]; then
  QX_PHASE_TIMES=$(mktemp)
  qx_phases_own=1
fi
export QX_PHASE_TIMES
trap '[ "$qx_phases_own" = 1 ] && { qx_print_phases "$QX_PHASE_TIMES"; rm -f "$QX_PHASE_TIMES"; }' EXIT

qx_phase install qx_ensure_packages $QX_TEST_PACKAGES
qx_use_ccache

echo "== release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQX_TESTS=ON -DQX_BENCH=ON -DQX_FUZZ=OFF -DQX_SANITIZE=OFF >/dev/null
qx_phase "release build" ninja -C build -j "$JOBS"
qx_phase "release tests" ctest --test-dir build --output-on-failure -j "$JOBS"

echo "== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQX_TESTS=ON -DQX_SANITIZE=ON -DQX_FUZZ=ON >/dev/null
qx_phase "asan build" ninja -C build-asan -j "$JOBS"
asan_skip=(-E 'LoadClusterE2E')
[ "${QX_ASAN_ALL:-0}" = 1 ] && asan_skip=()
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  qx_phase "asan tests" ctest --test-dir build-asan --output-on-failure -j "$JOBS" "${asan_skip[@]}"

fuzz_start=$SECONDS
echo "== fuzzers (${FUZZ_SECONDS}s each, $JOBS at a time)"
# run_fuzzer NAME: one fuzzer from a copy of its checked-in corpus, so the run
# begins where the last long run left off and the corpus itself stays
# untouched. Its output goes to a log; the last lines are shown at the end.
run_fuzzer() {
  local f=$1 name corpus dict=()
  name=$(basename "$f")
  corpus=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  local rc=0
  "$f" "${dict[@]}" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 "$corpus" \
    >"$fuzz_logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$fuzz_logs/$name.rc"
  rm -rf "$corpus"
}
fuzz_logs=$(mktemp -d)
names=()
for f in build-asan/*_fuzz; do
  [ -x "$f" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  run_fuzzer "$f" &
  names+=("$(basename "$f")")
done
wait
failed=0
for name in "${names[@]}"; do
  if [ "$(cat "$fuzz_logs/$name.rc" 2>/dev/null)" = 0 ]; then
    echo "-- $name"
    grep -aE 'DONE|^Done [0-9]+ runs' "$fuzz_logs/$name.log" | tail -n 2 || true
  else
    echo "-- $name FAILED"
    tail -n 60 "$fuzz_logs/$name.log"
    failed=1
  fi
done
rm -rf "$fuzz_logs"
echo "fuzzers $((SECONDS - fuzz_start))" >>"$QX_PHASE_TIMES"
[ "$failed" -eq 0 ] || { echo "a fuzzer failed"; exit 1; }
echo "all tests passed"
