#!/usr/bin/env bash
# The README's first command as a user runs it, for both collectors: start
# scripts/run-example.sh, send a few datagrams with
# scripts/send-example-flows.sh, SIGTERM, and read the dumps back with
# qx_dump. Every wait is bounded; a collector left running is killed.
set -uo pipefail
cd "$(dirname "$0")/../.."
. tests/shell/lib.sh

PID=""
trap '[ -n "$PID" ] && kill -KILL "$PID" 2>/dev/null' EXIT

run_one() {  # program port
  local program=$1 port=$2 out=out/$1 log before status flows new
  if bound "$port"; then fail "$program: 127.0.0.1:$port is already in use"; return; fi
  mkdir -p "$out"
  before=$(ls "$out"/pkt_* 2>/dev/null)
  log=$(mktemp)
  ./scripts/run-example.sh "$program" >"$log" 2>&1 &
  PID=$!
  # the build is already there in CI, but allow for one
  if ! wait_for 240 bound_or_gone "$port" "$PID" || ! alive "$PID"; then
    fail "$program: example did not start"; cat "$log"
    kill -KILL "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; PID=""; return
  fi
  ok "$program: example listens on 127.0.0.1:$port"
  check "$program: the example prints where dumps go and how to read them" \
    grep -q "build/qx_dump $out/pkt_" "$log"
  check "$program: the sender reports no error" \
    [ -z "$(scripts/send-example-flows.sh "$program" "$port" 3 2>&1 >/dev/null)" ]
  check "$program: datagrams taken off the socket" wait_for 30 drained "$port"
  stop_collector "$PID"; status=$STATUS
  PID=""
  check "$program: SIGTERM ends it with status 0 (was $status)" [ "$status" = 0 ]
  new=$(comm -13 <(echo "$before") <(ls "$out"/pkt_* 2>/dev/null))
  check "$program: a dump file was written" [ -n "$new" ]
  # 3 datagrams of 3 flows each
  flows=$(flows_in build/qx_dump $new)
  check "$program: qx_dump reads back all 9 flows (read $flows)" [ "$flows" = 9 ]
  # the default table names protocols and shows addresses dotted with their ports
  check "$program: qx_dump's table shows protocol names and address:port" \
    grep -Eq '^[0-9-]{10} [0-9:]{8}  (TCP|UDP|ICMP) +([0-9]{1,3}\.){3}[0-9]{1,3}:-?[0-9]+ ' <(build/qx_dump $new)
  if [ "$program" = quorix_nf ]; then
    # the exporter lines count the export packets and their sequence gaps
    local stats
    stats=$(build/qx_dump --format json $new | grep -o '"received":[0-9]*,"lost_before":-\{0,1\}[0-9]*,"lost_within":-\{0,1\}[0-9]*' |
      awk -F'[:,]' '{ r += $2; l += $6 } END { print r + 0, l + 0 }')
    check "$program: 3 export packets, none lost within (read $stats)" [ "$stats" = "3 0" ]
  fi
  [ "$FAILED" -eq 0 ] || cat "$log"
  rm -f "$log"
}

start=$(date +%s)
run_one qx_nf 2055
run_one quorix_nf 2056
echo "example runs took $(($(date +%s) - start)) s"
summary example
