#!/bin/sh
# A day of five-minute dumps read by qx_dump, next to nfdump on the same
# flows: `qx_dump --top 10 --by src` over 288 files (LINES transactions in
# all, 576,000 by default), CPU (user + system) and wall time, REPEAT times
# each, with OLD_QX_DUMP measured in the same run when given.
#
#   bench/qx_dump_day_bench.sh [BUILD_DIR] [OLD_QX_DUMP]
set -eu
build=${1:-build}
old=${2:-}
lines=${LINES:-576000}
repeat=${REPEAT:-3}
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qx_dump_day.XXXXXX)
trap 'rm -rf "$work"' EXIT
${CXX:-c++} -std=c++20 -O2 -I"$src" "$src/bench/qx_dump_gen.cpp" "$build/libqx_format.a" "$build/libqx_base.a" -lpthread -o "$work/gen"
mkdir "$work/dir" "$work/nf"
port=0
if command -v nfcapd >/dev/null 2>&1; then
  port=$((20000 + $$ % 20000))
  nfcapd -b 127.0.0.1 -p $port -w "$work/nf" -t 3600 -B 8000000 >"$work/nfcapd.log" 2>&1 &
  nfpid=$!
  sleep 1
fi
QX_GEN_INTERVAL=300 "$work/gen" "$work/dir" "$lines" 288 $port
[ $port -ne 0 ] && { sleep 1; kill -TERM $nfpid; wait $nfpid || true; }

measure() {
  name=$1; shift
  /usr/bin/time -f "%e %U %S" -o "$work/t" "$@" >/dev/null 2>"$work/err" || true
  set -- $(cat "$work/t")
  awk -v n="$name" -v w="$1" -v c="$(echo "$2 + $3" | bc)" -v l="$lines" 'BEGIN {
    printf "%-36s %6.2f s wall %6.2f s cpu  %8.0f lines/s per core\n", n, w, c, l / (c > 0 ? c : 0.001) }'
}

nf=$(ls "$work"/nf/nfcapd.* 2>/dev/null | grep -v current | head -1 || true)
i=0
while [ $i -lt "$repeat" ]; do
  [ -n "$old" ] && measure "old qx_dump --top 10 --by src" "$old" --top 10 --by src -R "$work/dir"
  measure "qx_dump --top 10 --by src" "$build/qx_dump" --top 10 --by src -R "$work/dir"
  measure "qx_dump ... --threads 1" "$build/qx_dump" --top 10 --by src --threads 1 -R "$work/dir"
  [ -n "$nf" ] && measure "nfdump -s srcip/bytes -n 10" nfdump -r "$nf" -s srcip/bytes -n 10
  i=$((i + 1))
done
