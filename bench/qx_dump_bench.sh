#!/bin/sh
# qx_dump throughput, memory and a top-10 query, next to nfdump on the same
# flows.
#
#   bench/qx_dump_bench.sh [BUILD_DIR] [OLD_QX_DUMP]
#
# Generates a 1,000,000-line dump, a directory of 1,000 files (100,000 lines)
# and, when nfcapd is installed, an nfcapd file holding the same 100,000
# flows. Prints lines/s for text, CSV and JSON, peak RSS, and the time of a
# top-10-by-bytes query. OLD_QX_DUMP, when given, is measured the same way.
set -eu
build=${1:-build}
old=${2:-}
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qx_dump_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
gen=$work/qx_dump_gen
${CXX:-c++} -std=c++20 -O2 -I"$src" "$src/bench/qx_dump_gen.cpp" "$build/libqx_format.a" "$build/libqx_base.a" -lpthread -o "$gen"
mkdir "$work/big" "$work/dir" "$work/nf"
"$gen" "$work/big" 1000000 1
big=$(ls "$work"/big/pkt_*)
port=0
if command -v nfcapd >/dev/null 2>&1; then
  port=$((20000 + $$ % 20000))
  nfcapd -b 127.0.0.1 -p $port -w "$work/nf" -t 3600 -B 8000000 >"$work/nfcapd.log" 2>&1 &
  nfpid=$!
  sleep 1
fi
"$gen" "$work/dir" 100000 1000 $port
[ $port -ne 0 ] && { sleep 1; kill -TERM $nfpid; wait $nfpid || true; }

# run NAME CMD...: wall time, peak RSS and lines/s (lines = LINES env).
measure() {
  name=$1; shift
  /usr/bin/time -f "%e %M %U %S" -o "$work/t" "$@" >/dev/null 2>"$work/err" || true
  set -- $(cat "$work/t")
  # lines/s from CPU time (user + system): steadier than wall time on a
  # shared machine; wall time is printed beside it.
  awk -v n="$name" -v s="$1" -v m="$2" -v c="$(echo "$3 + $4" | bc)" -v l="${LINES:-0}" 'BEGIN {
    if (l > 0) printf "%-44s %7.2f s wall %7.2f s cpu  %8.0f lines/s  peak RSS %6.1f MB\n", n, s, c, l / (c > 0 ? c : 0.001), m / 1024;
    else printf "%-44s %7.2f s wall %7.2f s cpu  peak RSS %6.1f MB\n", n, s, c, m / 1024 }'
}

for bin in $old "$build/qx_dump"; do
  [ -n "$bin" ] || continue
  echo "== $bin"
  for f in text csv json; do
    LINES=1000001 measure "1,000,000-line file, $f" "$bin" --format $f "$big"
  done
  for f in text csv json; do
    LINES=101000 measure "1,000 files, $f" sh -c "$bin --format $f $work/dir/pkt_*"
  done
done
q=$build/qx_dump
echo "== top 10 by bytes over 100,000 flows"
measure "qx_dump -R dir --top 10 --by ip" "$q" -R "$work/dir" --top 10 --by ip
measure "qx_dump -R dir --top 10 --by ip --threads 1" "$q" -R "$work/dir" --top 10 --by ip --threads 1
measure "qx_dump --top 10 --by ip (1M-line file)" "$q" --top 10 --by ip "$big"
if [ $port -ne 0 ]; then
  nf=$(ls "$work"/nf/nfcapd.* | grep -v current | head -1)
  measure "nfdump -r nfcapd -s ip/bytes -n 10" nfdump -r "$nf" -s ip/bytes -n 10
  echo "== answers (qx_dump, then nfdump)"
  "$q" -R "$work/dir" --top 3 --by ip
  nfdump -r "$nf" -s ip/bytes -n 3 | sed -n 1,6p
fi
