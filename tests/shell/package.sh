#!/usr/bin/env bash
# The Debian package as an operator meets it: built with the README's own
# commands in a fresh copy of the tree (readme-deb.sh), installed with
# dpkg -i, its files where the units expect them, and each installed
# collector run once with its unit's command line (as the unit's user, in its
# working directory, with its environment file) against loopback, stopped
# with SIGTERM, its dump read back with the installed qx_dump. Needs root;
# purges the package afterwards unless it was installed before.
set -uo pipefail
cd "$(dirname "$0")/../.."
. tests/shell/lib.sh

[ "$(id -u)" -eq 0 ] || { echo "package.sh: needs root (it installs the package)" >&2; exit 1; }
t0=$(date +%s)
# dpkg, waiting (up to 5 min) while another dpkg or apt holds its lock
dpkg_waiting() {
  local i out
  for ((i = 0; i < 300; i++)); do
    out=$(dpkg "$@" 2>&1) && { echo "$out"; return 0; }
    grep -q 'lock' <<<"$out" || { echo "$out"; return 1; }
    sleep 1
  done
  echo "$out"; return 1
}
PID=""
PREINSTALLED=""
DEBWORK=$(mktemp -d)
dpkg-query -W -f='${Status}' quorix 2>/dev/null | grep -q 'install ok installed' && PREINSTALLED=yes
cleanup() {
  [ -n "$PID" ] && kill -KILL "$PID" 2>/dev/null
  if [ -z "$PREINSTALLED" ] && dpkg-query -W quorix >/dev/null 2>&1; then
    dpkg_waiting --purge quorix >/dev/null
    rm -rf /var/lib/quorix
  fi
  rm -rf "$DEBWORK"
}
trap cleanup EXIT

# -- build and install --------------------------------------------------------
deb=$(tests/shell/readme-deb.sh "$DEBWORK")
check "the README's packaging commands build a package on a fresh tree" [ -n "$deb" -a -f "$deb" ]
[ -n "$deb" ] || { summary package; exit 1; }
t1=$(date +%s)
echo "== $(basename "$deb"): contents"
dpkg-deb -c "$deb" | awk '{ print "   " $1, $6 }'
dpkg-deb -f "$deb" Depends | sed 's/^/   Depends: /'
check "dpkg -i installs it" dpkg_waiting -i "$deb"

# -- files where the units expect them --------------------------------------------
unit_dir=""
for d in /usr/lib/systemd/system /lib/systemd/system; do
  [ -f "$d/qx_nf@.service" ] && { unit_dir=$d; break; }
done
check "units installed" test -n "$unit_dir" -a -f "$unit_dir/quorix_nf@.service"
check "service user quorix exists" getent passwd quorix
for page in qx_nf.8 quorix_nf.8 quorix-dump.5; do
  check "man page $page installed" [ -f "/usr/share/man/man${page##*.}/$page.gz" ]
done
check "qx_dump installed" [ -x /usr/bin/qx_dump ]
for hook in alert-syslog.sh alert-webhook.sh; do
  check "example command $hook installed, runnable" [ -x "/usr/share/quorix/hooks/$hook" ]
done

unit_value() {  # unit key: the value of its first KEY= line, %i taken as $INSTANCE
  sed -n "s/^$2=//p" "$1" | head -n 1 | sed "s/%i/$INSTANCE/g"
}

# run_instance program instance port [flows]: one collector as its unit would
# run it; it must keep `flows` of the example's 6 flows (default all). Its
# output stays in $RUN_LOG until the next run.
RUN_LOG=$(mktemp)
run_instance() {
  local program=$1 unit="$unit_dir/$1@.service" envfile workdir user cmd w name value
  INSTANCE=$2
  local port=$3 want=${4:-6}
  envfile=$(unit_value "$unit" EnvironmentFile)
  workdir=$(unit_value "$unit" WorkingDirectory)
  user=$(unit_value "$unit" User)
  check "$program@$INSTANCE: environment file $envfile present" [ -f "$envfile" ]
  check "$program@$INSTANCE: working directory $workdir present" [ -d "$workdir" ]
  # the instance's values, as systemd reads them (plain KEY=value lines)
  local -A env=()
  while IFS='=' read -r name value; do
    [[ $name =~ ^[A-Z_][A-Z0-9_]*$ ]] && env[$name]=$value
  done <"$envfile"
  check "$program@$INSTANCE: dump owner is the service user" \
    [ "${env[QX_UID]:-}" = "$(id -u "$user")" -a "${env[QX_GID]:-}" = "$(id -g "$user")" ]
  # ExecStart as systemd expands it: ${VAR} inside a word is replaced and the
  # word stays one argument; $VAR as a word of its own is split at blanks
  # into zero or more arguments
  cmd=()
  local parts
  for w in $(unit_value "$unit" ExecStart); do
    if [[ $w =~ ^\$([A-Z_][A-Z0-9_]*)$ ]]; then
      read -r -a split <<<"${env[${BASH_REMATCH[1]}]:-}"
      cmd+=("${split[@]}")
      continue
    fi
    while [[ $w =~ \$\{([A-Z_][A-Z0-9_]*)\} ]]; do
      w=${w/"${BASH_REMATCH[0]}"/"${env[${BASH_REMATCH[1]}]:-}"}
    done
    cmd+=("$w")
  done
  local empty=0
  for w in "${cmd[@]}"; do [ -n "$w" ] || empty=1; done
  check "$program@$INSTANCE: no empty argument in ExecStart" [ "$empty" = 0 ]
  check "$program@$INSTANCE: ExecStart names the installed $program" [ -x "${cmd[0]}" ]
  check "$program@$INSTANCE: baseline configuration present" [ -f "${env[QX_BASELINE_CONF]:-/}" ]
  local rule missing=""
  for rule in $(awk '$1 ~ /^(netwconf|portconf|koptconf)$/ { print $2 }' "${env[QX_BASELINE_CONF]:-/dev/null}"); do
    [ -f "$rule" ] || missing="$missing $rule"
  done
  check "$program@$INSTANCE: every rule file it names is present$missing" [ -z "$missing" ]
  local dumpdir=${env[QX_PREFIX]%/*}
  check "$program@$INSTANCE: dump directory writable by $user" runuser -u "$user" -- test -w "$dumpdir"
  check "$program@$INSTANCE: baseline directory writable by $user" \
    runuser -u "$user" -- test -w "$workdir/baseline"
  for w in $(unit_value "$unit" ReadWritePaths); do
    check "$program@$INSTANCE: ReadWritePaths $w exists" [ -d "${w#-}" ]
  done

  # loopback: the default instance listens on 0.0.0.0, which covers it
  if bound "$port"; then fail "$program@$INSTANCE: port $port already in use"; return; fi
  local before log=$RUN_LOG status flows new
  before=$(ls "${env[QX_PREFIX]}"_* 2>/dev/null)
  (cd "$workdir" && exec env QX_CLIENT_ID="${env[QX_CLIENT_ID]:-}" \
     setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs "${cmd[@]}") >"$log" 2>&1 &
  PID=$!
  if ! wait_for 30 bound_or_gone "$port" "$PID" || ! alive "$PID"; then
    fail "$program@$INSTANCE: did not start: ${cmd[*]}"; cat "$log"
    kill -KILL "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; PID=""; return
  fi
  ok "$program@$INSTANCE: started as $user: ${cmd[*]}"
  scripts/send-example-flows.sh "$program" "$port" 2 >/dev/null
  check "$program@$INSTANCE: datagrams taken off the socket" wait_for 30 drained "$port"
  # a further condition to wait for before the stop (set by the caller)
  [ -z "${WAIT_BEFORE_STOP:-}" ] ||
    check "$program@$INSTANCE: $WAIT_BEFORE_STOP" wait_for 60 eval "$WAIT_BEFORE_STOP"
  stop_collector "$PID"; status=$STATUS
  PID=""
  check "$program@$INSTANCE: SIGTERM ends it with status 0 (was $status)" [ "$status" = 0 ]
  new=$(comm -13 <(echo "$before") <(ls "${env[QX_PREFIX]}"_* 2>/dev/null))
  check "$program@$INSTANCE: a dump file was written" [ -n "$new" ]
  check "$program@$INSTANCE: the dump belongs to $user" \
    [ -n "$new" -a "$(stat -c %U $new | sort -u)" = "$user" ]
  flows=$(QX_CLIENT_ID="${env[QX_CLIENT_ID]:-}" flows_in /usr/bin/qx_dump $new)
  check "$program@$INSTANCE: installed qx_dump reads back $want of 6 flows (read $flows)" \
    [ "$flows" = "$want" ]
  [ "$FAILED" -eq 0 ] || cat "$log"
}
run_instance qx_nf classic 2055
run_instance quorix_nf v9 2056

# -- an allow list from the conf is in force ---------------------------------
# The operator's way: the allow list through QX_OPTIONS, the stats file
# through QX_STATS_FILE in the instance's conf. The list names another network: the example flows
# (sent from 127.0.0.1) are dropped, counted and their source named.
conf=/etc/quorix/v9.conf
cp "$conf" "$conf.orig"
printf '# lab routers\n10.255.0.0/16\n' >/etc/quorix/v9.allow
stats=/var/lib/quorix/v9/dumps/quorix_nf.prom
sed -i -e "s|^QX_OPTIONS=.*|QX_OPTIONS=--allow /etc/quorix/v9.allow|" \
  -e "s|^QX_STATS_FILE=.*|QX_STATS_FILE=$stats|" "$conf"
run_instance quorix_nf v9 2056 0
check "quorix_nf@v9: allow list read at start" grep -q '^allow list=/etc/quorix/v9.allow entries=1$' "$RUN_LOG"
check "quorix_nf@v9: the refused exporter named" \
  grep -q '^not in the allow list: datagrams from 127.0.0.1 dropped$' "$RUN_LOG"
check "quorix_nf@v9: counted in the counters line" grep -Eq ' not_allowed=[1-9][0-9]* ' "$RUN_LOG"
check "quorix_nf@v9: counted in the stats file" \
  grep -Eq '^quorix_datagrams_dropped_total\{collector="quorix_nf",quorix_instance="v9",cause="not_allowed"\} [1-9]' "$stats"
[ "$FAILED" -eq 0 ] || cat "$RUN_LOG"
mv "$conf.orig" "$conf"
rm -f /etc/quorix/v9.allow "$stats" "$RUN_LOG"

# -- stats file and both commands from the instance file ------------------------
# The classic instance again, its file now naming an alert and a dump command
# and a 1-second interval, its baseline expecting far more traffic than
# comes: the second step (the first is partial) raises low alerts.
conf=/etc/quorix/classic.conf
textfiles=/var/lib/prometheus/node-exporter
stats=$(sed -n 's/^QX_STATS_FILE=//p' "$conf")
check "classic.conf writes the stats file for node exporter ($stats)" \
  [ "$stats" = "$textfiles/quorix-classic.prom" ]
check "quorix may write in $textfiles" runuser -u quorix -- test -w "$textfiles"
hooks=$(mktemp -d)
chmod 0755 "$hooks"
seen=/var/lib/quorix/classic/baseline/hook-runs
install -d -o quorix -g quorix -m 0750 "$seen"
cat >"$hooks/hook.sh" <<'EOS'
#!/bin/sh
env | grep '^QX_' >"$1/.$QX_EVENT_KIND.$$" && mv "$1/.$QX_EVENT_KIND.$$" "$1/$QX_EVENT_KIND.$$"
EOS
chmod 0755 "$hooks/hook.sh"
sed 's/^alertToSecond .*/alertToSecond true/' /etc/quorix/rules/baseline.conf >"$hooks/baseline.conf"
chmod 0644 "$hooks/baseline.conf"
data=/var/lib/quorix/classic/baseline/baseline.dat
cp -p "$conf" "$hooks/classic.conf.saved"
[ -e "$data" ] && cp -p "$data" "$hooks/baseline.dat.saved"
{
  echo "#Day Hour Flag Entry Aver.    Entry Devia.   Entry Max      Entry Min      Bytes Aver.    Bytes Devia.   Bytes Max      Bytes Min"
  for ((h = 0; h < 168; h++)); do
    printf '%d %2d %2d %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f\n' \
      $((h / 24)) $((h % 24)) 1 6e7 60 6e7 6e7 6e13 60 6e13 6e13
  done
} >"$data"
chown quorix:quorix "$data"
sed -i -e "s|^QX_INTERVAL=.*|QX_INTERVAL=1|" \
  -e "s|^QX_BASELINE_CONF=.*|QX_BASELINE_CONF=$hooks/baseline.conf|" \
  -e "s|^QX_ALERT_COMMAND=.*|QX_ALERT_COMMAND=$hooks/hook.sh $seen|" \
  -e "s|^QX_DUMP_COMMAND=.*|QX_DUMP_COMMAND=$hooks/hook.sh $seen|" "$conf"
rm -f "$stats"
runs() { ls "$seen"/traffic_low.* "$seen"/dump.* >/dev/null 2>&1; }
WAIT_BEFORE_STOP="runs" run_instance qx_nf classic 2055
check "stats file written" [ -f "$stats" ]
check "stats file: counters labelled with the instance" \
  grep -q '^quorix_datagrams_received_total{collector="qx_nf",quorix_instance="classic"} [1-9][0-9]*$' "$stats"
check "stats file: the low traffic alert active" \
  grep -q '^quorix_alert_active{collector="qx_nf",quorix_instance="classic",kind="traffic_low"} 1$' "$stats"
check "stats file: readable by node exporter's user" runuser -u nobody -- test -r "$stats"
alert=$(ls "$seen"/traffic_low.* 2>/dev/null | head -n 1)
check "alert command ran with the event's fields" \
  grep -q '^QX_EVENT_KIND=traffic_low$' "${alert:-/dev/null}"
check "alert command ran with the instance name" grep -q '^QX_INSTANCE=classic$' "${alert:-/dev/null}"
dumprun=$(ls "$seen"/dump.* 2>/dev/null | head -n 1)
file=$(sed -n 's/^QX_FILE=//p' "${dumprun:-/dev/null}")
check "dump command ran with a published dump file ($file)" \
  [ -f "$file" -a "${file%_*}" = /var/lib/quorix/classic/dumps/pkt ]
mv "$hooks/classic.conf.saved" "$conf"
if [ -e "$hooks/baseline.dat.saved" ]; then mv "$hooks/baseline.dat.saved" "$data"; else rm -f "$data"; fi
rm -rf "$seen" "$hooks" "$stats"

if command -v systemd-analyze >/dev/null; then
  for u in qx_nf@classic quorix_nf@v9; do
    check "systemd-analyze verify $u.service" \
      systemd-analyze verify "$unit_dir/${u%@*}@.service" "$u.service"
  done
else
  echo "skip  systemd-analyze not available"
fi
t2=$(date +%s)
echo "package: build $((t1 - t0)) s, install and runs $((t2 - t1)) s"
summary package
