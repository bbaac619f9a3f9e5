# Helpers for the shell tests: a collector process on loopback, waited on by
# events with generous bounds (never fixed sleeps), and checks that count.

PASSED=0
FAILED=0
ok() { PASSED=$((PASSED + 1)); echo "ok    $*"; }
fail() { FAILED=$((FAILED + 1)); echo "FAIL  $*"; }
check() {  # check "what" command...
  local what=$1; shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
summary() {  # prints the closing line; fails when anything failed
  echo "$1: $PASSED passed, $FAILED failed"
  [ "$FAILED" -eq 0 ]
}

# The receive queue of the UDP socket bound to PORT on 127.0.0.1 or on every
# address, from /proc/net/udp; empty when no such socket is bound.
udp_rx_queue() {
  local hexport
  hexport=$(printf '%04X' "$1")
  awk -v a="0100007F:$hexport" -v b="00000000:$hexport" \
    '$2 == a || $2 == b { split($5, q, ":"); print q[2]; exit }' /proc/net/udp
}

# wait_for SECONDS command...: polls the command every 0.1 s until it succeeds.
wait_for() {
  local limit=$(($1 * 10)) i; shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
alive() { kill -0 "$1" 2>/dev/null; }
bound() { [ -n "$(udp_rx_queue "$1")" ]; }
drained() { [ "$(udp_rx_queue "$1")" = 00000000 ]; }
bound_or_gone() { bound "$1" || ! alive "$2"; }
gone() { ! alive "$1"; }

# stop_collector PID: SIGTERM, then waits up to 60 s for the exit; sets
# STATUS to the exit status (or "timeout"). PID must be a child of this
# shell, so this is not run in a command substitution.
stop_collector() {
  kill -TERM "$1" 2>/dev/null || true
  STATUS=timeout
  local i
  for ((i = 0; i < 600; i++)); do
    # a child that exited stays a zombie until waited for
    local state
    state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)
    if [ -z "$state" ] || [ "$state" = Z ]; then
      STATUS=0
      wait "$1" || STATUS=$?
      return
    fi
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
}

# flows_in QX_DUMP FILE...: the flow records merged into all transactions
# of the files, or "unreadable".
flows_in() {
  local reader=$1 out; shift
  out=$("$reader" --format json "$@") || { echo unreadable; return; }
  grep -o '"flows":[0-9]*' <<<"$out" | awk -F: '{ s += $2 } END { print s + 0 }'
}
