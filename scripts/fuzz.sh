#!/usr/bin/env bash
# Runs every fuzzer of the sanitizer build for HOURS hours each (fractions
# allowed, e.g. 0.25), starting from its checked-in corpus and dictionary,
# then merges the inputs that add coverage back into fuzz/corpus/<fuzzer>/.
# Review and commit the new corpus files afterwards.
#
#   scripts/fuzz.sh HOURS [FUZZER...]     (PARALLEL=2 runs two at a time)
set -euo pipefail
cd "$(dirname "$0")/.."
HOURS=${1:?usage: scripts/fuzz.sh HOURS [FUZZER...]}
shift
PARALLEL=${PARALLEL:-1}
SECONDS_EACH=$(awk -v h="$HOURS" 'BEGIN { s = int(h * 3600); print (s > 0 ? s : 1) }')
LOGDIR=${LOGDIR:-build-asan/fuzz-logs}

if [ ! -d build-asan ]; then
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQX_SANITIZE=ON -DQX_FUZZ=ON >/dev/null
fi
if [ $# -gt 0 ]; then names=("$@"); else
  names=()
  for src in fuzz/*_fuzz.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
ninja -C build-asan -j "${JOBS:-2}" "${names[@]}"
mkdir -p "$LOGDIR"

run_one() {
  local name=$1 bin=build-asan/$1 corpus=fuzz/corpus/$1 work
  mkdir -p "$corpus"
  work=$(mktemp -d)
  local dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  # New inputs land in the scratch directory; the corpus is only read. The
  # readers' and decoders' own messages (standard output) are dropped.
  "$bin" "${dict[@]}" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix="$LOGDIR/$name-" "$work" "$corpus" >"$LOGDIR/$name.log" 2>&1 || {
    echo "!! $name stopped with a finding; see $LOGDIR/$name.log"
    rm -rf "$work"
    return 1
  }
  local before after last execs
  last=$(grep -E '^#[0-9]+.* cov: ' "$LOGDIR/$name.log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+')
  execs=$(grep -oE 'number_of_executed_units: *[0-9]+' "$LOGDIR/$name.log" | grep -oE '[0-9]+$')
  before=$(find "$corpus" -type f | wc -l)
  "$bin" -merge=1 "$corpus" "$work" >"$LOGDIR/$name.merge.log" 2>&1
  after=$(find "$corpus" -type f | wc -l)
  rm -rf "$work"
  echo "-- $name: ${SECONDS_EACH}s, $execs executions, $last; corpus $before -> $after files"
}

status=0
pids=()
for name in "${names[@]}"; do
  run_one "$name" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$PARALLEL" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
