#!/usr/bin/env bash
# Installs what the suite needs when it is missing (as root; otherwise it
# prints the apt-get line and stops), builds everything twice (release, and
# ASan+UBSan with the fuzzers) and runs the whole test suite in both builds,
# then each fuzzer for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

qx_ensure_packages $QX_TEST_PACKAGES

echo "== release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQX_TESTS=ON -DQX_BENCH=ON -DQX_FUZZ=OFF -DQX_SANITIZE=OFF >/dev/null
ninja -C build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS"

echo "== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQX_TESTS=ON -DQX_SANITIZE=ON -DQX_FUZZ=ON >/dev/null
ninja -C build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS"

echo "== fuzzers (${FUZZ_SECONDS}s each)"
for f in build-asan/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  # Start from a copy of the checked-in corpus, so the run begins where the
  # last long run left off and the corpus itself stays untouched.
  corpus=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  echo "-- $name"
  "$f" "${dict[@]}" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 "$corpus" 2>&1 | tail -n 2
  rm -rf "$corpus"
done
echo "all tests passed"
