#!/bin/sh
# qx_load throughput into a private ClickHouse server and top-10 query times,
# beside the CSV pipeline (qx_dump --format csv | clickhouse-client) and
# beside qx_dump --top 10 and nfdump on the same flows.
#
#   bench/load_bench.sh [BUILD_DIR]
#   bench/load_bench.sh BUILD_DIR small   (the 1,000 small dumps only, by --batch-files)
#
# Data: one dump of 1,000,000 transactions and a directory of 1,000 dumps
# (100,000 transactions; when nfcapd is installed it receives the same flows
# as NetFlow v5). Loads each with qx_load and with the CSV pipeline and
# prints wall time, client CPU (user + system of the loader, or of qx_dump
# and clickhouse-client together), rows per second per core of client CPU,
# and the server's CPU. Then loads the big dump nine more times under other
# instance names (10,000,000 rows stored) and times top-10 queries. The
# 1,000 dumps are loaded with --batch-files 1, 10 and 100 (the default).
set -eu
build=$(cd "${1:-build}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qx_load_bench.XXXXXX)
chpid=""
nfpid=""
cleanup() {
  [ -n "$chpid" ] && kill -TERM "$chpid" 2>/dev/null && wait "$chpid" 2>/dev/null
  [ -n "$nfpid" ] && kill -TERM "$nfpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
tck=$(getconf CLK_TCK)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# -- data
gen=$work/qx_dump_gen
${CXX:-c++} -std=c++20 -O2 -I"$src" "$src/bench/qx_dump_gen.cpp" "$build/libqx_format.a" "$build/libqx_base.a" -lpthread -o "$gen"
mkdir "$work/big" "$work/dir" "$work/nf"
"$gen" "$work/big" 1000000 1 >/dev/null
big=$(ls "$work"/big/pkt_*)
port=0
if command -v nfcapd >/dev/null 2>&1; then
  port=$(free_port)
  nfcapd -b 127.0.0.1 -p "$port" -w "$work/nf" -t 3600 -B 8000000 >"$work/nfcapd.log" 2>&1 &
  nfpid=$!
  sleep 1
fi
"$gen" "$work/dir" 100000 1000 $port >/dev/null
if [ $port -ne 0 ]; then sleep 1; kill -TERM $nfpid; wait $nfpid || true; nfpid=""; fi

# -- server
http=$(free_port); tcp=$(free_port); inter=$(free_port)
ch=$work/ch
mkdir -p "$ch"
cat >"$ch/users.xml" <<XML
<yandex><profiles><default></default></profiles>
<users><default><password></password><networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></default></users>
<quotas><default></default></quotas></yandex>
XML
cat >"$ch/config.xml" <<XML
<yandex><logger><level>warning</level><log>$ch/server.log</log><errorlog>$ch/err.log</errorlog></logger>
<listen_host>127.0.0.1</listen_host><http_port>$http</http_port><tcp_port>$tcp</tcp_port>
<interserver_http_port>$inter</interserver_http_port>
<path>$ch/data/</path><tmp_path>$ch/tmp/</tmp_path><user_files_path>$ch/uf/</user_files_path>
<format_schema_path>$ch/fs/</format_schema_path><users_config>$ch/users.xml</users_config>
<default_profile>default</default_profile><default_database>default</default_database>
<timezone>UTC</timezone><mark_cache_size>268435456</mark_cache_size></yandex>
XML
clickhouse-server --config-file="$ch/config.xml" >"$ch/stdout.log" 2>&1 &
chpid=$!
url=http://127.0.0.1:$http/
i=0
until curl -sf "$url" --data-binary 'SELECT 1' >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -lt 600 ] || { echo "clickhouse-server did not start" >&2; cat "$ch/stdout.log"; exit 1; }
  sleep 0.1
done
chq() { curl -sf "$url" --data-binary "$1"; }
"$build/qx_load" --url "$url" --database bench --init-schema 2>/dev/null
chq "CREATE TABLE bench.csv_tx (file String, run UInt32, line UInt32, type String, time String,
  bytes UInt64, packets UInt64, flows UInt64, src String, dst String, sport UInt32, dport UInt32,
  proto UInt16, nexthop String, in_if UInt32, out_if UInt32, tos UInt16, src_as UInt32, dst_as UInt32,
  duration UInt32) ENGINE = MergeTree() ORDER BY line"

server_ticks() { awk '{ print $14 + $15 }' "/proc/$chpid/stat"; }

# measure NAME ROWS CMD...: wall, client CPU, rows/s per core, server CPU
measure() {
  name=$1 rows=$2; shift 2
  s0=$(server_ticks)
  /usr/bin/time -f "%e %U %S" -o "$work/t" "$@" >/dev/null 2>"$work/err" || { cat "$work/err"; }
  # an insert is acknowledged once written; merges after it are the
  # server's own business and not counted
  s1=$(server_ticks)
  set -- $(tail -n 1 "$work/t")
  awk -v n="$name" -v w="$1" -v c="$(echo "$2 + $3" | bc)" -v r="$rows" -v s="$(echo "($s1 - $s0) / $tck" | bc -l)" 'BEGIN {
    printf "%-48s %7.2f s wall %7.2f s client cpu %9.0f rows/s/core  server cpu %6.2f s\n", n, w, c, r / (c > 0 ? c : 0.001), s }'
}

echo "== small files: 1,000 dumps (100,000 transactions) by --batch-files"
for b in 1 10 100; do
  "$build/qx_load" --url "$url" --database batch$b --init-schema 2>/dev/null
  measure "qx_load --batch-files $b" 100000 \
    "$build/qx_load" --url "$url" --database batch$b --instance small --batch-files $b --state "$work/s.batch$b" --once "$work/dir"
  echo "   parts: $(chq "SELECT count() FROM system.parts WHERE database = 'batch$b' AND table = 'transactions'") written, $(chq "SELECT count() FROM system.parts WHERE active AND database = 'batch$b' AND table = 'transactions'") active after merging"
done
[ "${2:-}" = small ] && exit 0

echo "== loading (rows/s per core of client CPU: decode and send)"
measure "qx_load, 1,000,000-transaction dump" 1000000 \
  "$build/qx_load" --url "$url" --database bench --instance big0 --state "$work/s.big0" --once "$work/big"
measure "qx_dump --format csv | clickhouse-client, same" 1000000 \
  sh -c "'$build/qx_dump' --format csv --type transaction '$big' | clickhouse-client --host 127.0.0.1 --port $tcp --query 'INSERT INTO bench.csv_tx FORMAT CSVWithNames'"
measure "qx_load, 1,000 dumps (100,000 transactions)" 100000 \
  "$build/qx_load" --url "$url" --database bench --instance small --state "$work/s.small" --once "$work/dir"
measure "qx_dump --format csv DIR | clickhouse-client" 100000 \
  sh -c "'$build/qx_dump' --format csv --type transaction -R '$work/dir' | clickhouse-client --host 127.0.0.1 --port $tcp --query 'INSERT INTO bench.csv_tx FORMAT CSVWithNames'"
echo "   stored: $(chq 'SELECT count() FROM bench.transactions') transactions by qx_load, $(chq 'SELECT count() FROM bench.csv_tx') by the CSV pipeline"
echo "   on disk: $(chq "SELECT formatReadableSize(sum(bytes_on_disk)) FROM system.parts WHERE active AND database = 'bench' AND table = 'transactions'") qx_load tables"

for k in 1 2 3 4 5 6 7 8 9; do
  "$build/qx_load" --url "$url" --database bench --instance big$k --state "$work/s.big$k" --once "$work/big" 2>/dev/null
done
chq "OPTIMIZE TABLE bench.transactions FINAL" >/dev/null 2>&1 || true
echo "   stored after nine more loads: $(chq 'SELECT count() FROM bench.transactions') transactions"

# best of three, in seconds, as the HTTP client sees it (clickhouse-client
# itself takes longer to start than these queries run)
chtime() {
  best=""
  for r in 1 2 3; do
    t=$(curl -sf -o /dev/null -w '%{time_total}' "$url" --data-binary "$1")
    best=$(echo "$t" "${best:-$t}" | awk '{ print ($1 < $2 ? $1 : $2) }')
  done
  echo "$best"
}
top="SELECT src, count(), sum(flows), sum(packets), sum(bytes) AS b FROM bench.transactions"
echo "== top 10 sources by bytes (HTTP round trip, best of 3)"
printf "%-48s %7s s\n" "ClickHouse, 100,000 rows (the 1,000 dumps)" "$(chtime "$top WHERE instance = 'small' GROUP BY src ORDER BY b DESC LIMIT 10")"
printf "%-48s %7s s\n" "ClickHouse, 1,000,000 rows" "$(chtime "$top WHERE instance = 'big0' GROUP BY src ORDER BY b DESC LIMIT 10")"
printf "%-48s %7s s\n" "ClickHouse, 10,000,000 rows" "$(chtime "$top GROUP BY src ORDER BY b DESC LIMIT 10")"
printf "%-48s %7s s\n" "ClickHouse, 10,000,000 rows, one hour window" "$(chtime "$top WHERE time >= toDateTime(1765000000) AND time < toDateTime(1765003600) GROUP BY src ORDER BY b DESC LIMIT 10")"
q() { /usr/bin/time -f "%e %U %S" -o "$work/t" "$@" >/dev/null 2>&1; awk '{ printf "%7.2f s wall %7.2f s cpu\n", $1, $2 + $3 }' "$work/t"; }
printf "%-48s %s\n" "qx_dump --top 10 --by src, 1,000 dumps" "$(q "$build/qx_dump" --top 10 --by src -R "$work/dir")"
printf "%-48s %s\n" "qx_dump --top 10 --by src, 1,000,000-line dump" "$(q "$build/qx_dump" --top 10 --by src "$big")"
if [ $port -ne 0 ]; then
  nf=$(ls "$work"/nf/nfcapd.* | grep -v current | head -n 1)
  printf "%-48s %s\n" "nfdump -s srcip/bytes -n 10, same 100,000 flows" "$(q nfdump -r "$nf" -s srcip/bytes -n 10)"
fi
echo "== answers over the 1,000 dumps (ClickHouse, qx_dump)"
chq "SELECT IPv4NumToString(src), count(), sum(bytes) AS b FROM bench.transactions WHERE instance = 'small' GROUP BY src ORDER BY b DESC, src LIMIT 3"
"$build/qx_dump" --top 3 --by src -R "$work/dir" | head -n 4
