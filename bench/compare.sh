#!/usr/bin/env bash
# Side-by-side ingest comparison on loopback: builds the collectors (release),
# then runs the shared load kit's bench.py for qx_nf (v5) and quorix_nf (v9)
# beside the raw recvmmsg sink, nfcapd and nfacctd, and prints for every
# receiver its highest lossless rate and its CPU time per record. A second
# part, the dump-stall run, sends 1,000,000 keys for 40 s at half the v5
# lossless rate into qx_nf dumping every 15 s, and sets the records sent
# against the records found in the dump files.
#
#   bench/compare.sh [--full] [--secs S] [--only v5|v9|stall] [--no-peers]
#                    [--rates LIST] [--peers LIST] [--stall-rate DG_PER_S] [--hs SLOTS] [--stall-hs SLOTS]
#                    [--stall-cpus LIST] [--skip-build] [--build-dir DIR] [--kit DIR]
#
# The load kit is ../shared/bench beside the tree unless --kit DIR names it.
#
# Default: a short fixed sweep (a few seconds per rate). --full runs the kit's
# adaptive search (ladder, bisection, repeats) with 10 s windows, as in the
# kit's RESULTS.md. --rates R1,R2,... runs those rates instead of the short
# sweep (for both versions), e.g. --rates 25000,50000 for the low rates;
# --peers "nfcapd" runs only the peers named (default: the raw sink, nfcapd
# and nfacctd, those installed). The
# summary sets each collector's CPU per record against nfcapd's from the
# same run. The dump-stall run lets the collector onto both cores
# (--stall-cpus, default 0,1), so the dump writer can take the core the
# generator leaves idle; --stall-cpus 1 shares one core between receiving
# and writing, as the ingest runs do. Needs root for the 16 MiB socket
# buffers (sysctl
# net.core.rmem_max), and nfcapd/nfacctd from Debian (nfdump, pmacct) for the
# peers; a missing peer is left out. Each run stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

FULL=0
SECS=""
ONLY="v5 v9 stall"
PEERS=1
STALL_RATE=""
HS=1000003
STALL_HS=4194319
STALL_CPUS=0,1
BUILD=1
BUILD_DIR=build
RATES=""
ONLY_PEERS=""
# the load kit beside the tree, else where --kit says
KIT=$ROOT/../shared/bench

while [ $# -gt 0 ]; do
  case "$1" in
    --full) FULL=1 ;;
    --secs) SECS=$2; shift ;;
    --only) ONLY=$2; shift ;;
    --no-peers) PEERS=0 ;;
    --rates) RATES=$2; shift ;;
    --peers) ONLY_PEERS=$2; shift ;;
    --stall-rate) STALL_RATE=$2; shift ;;
    --hs) HS=$2; shift ;;
    --stall-hs) STALL_HS=$2; shift ;;
    --stall-cpus) STALL_CPUS=$2; shift ;;
    --skip-build) BUILD=0 ;;
    --build-dir) BUILD_DIR=$2; shift ;;
    --kit) KIT=$2; shift ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ -f "$KIT/bench.py" ] || { echo "compare.sh: no bench.py in $KIT (give --kit DIR)" >&2; exit 2; }

BIN=/tmp/qxbench/bin
OUT=/dev/shm/qxbench/compare.$$
mkdir -p "$BIN" "$OUT"
RESULTS=$OUT/results.jsonl
: > "$RESULTS"

# ---- build ------------------------------------------------------------------
if [ "$BUILD" = 1 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$BUILD_DIR" -j2 qx_nf quorix_nf qx_dump >/dev/null
fi
BUILD_BIN=$(cd "$BUILD_DIR" && pwd)
for p in qx_nf quorix_nf qx_dump; do
  [ -x "$BUILD_BIN/$p" ] || { echo "compare.sh: $BUILD_BIN/$p missing" >&2; exit 2; }
done
for t in nfgen udpsink; do
  if [ ! -x "$BIN/$t" ] || [ "$KIT/$t.c" -nt "$BIN/$t" ]; then
    gcc -O2 -Wall -Wextra -o "$BIN/$t" "$KIT/$t.c"
  fi
done
if [ "$(id -u)" = 0 ]; then
  sysctl -q -w net.core.rmem_max=16777216 || true
fi
PEER_LIST=""
if [ "$PEERS" = 1 ]; then
  PEER_LIST="sink_mmsg"
  command -v nfcapd >/dev/null && PEER_LIST="$PEER_LIST nfcapd"
  command -v nfacctd >/dev/null && PEER_LIST="$PEER_LIST nfacctd"
  if [ -n "$ONLY_PEERS" ]; then
    kept=""
    for p in $ONLY_PEERS; do [[ " $PEER_LIST " == *" $p "* ]] && kept="$kept $p"; done
    PEER_LIST=$kept
  fi
fi

# ---- collector start and count --------------------------------------------
# The collector is started through a small script that writes a fresh
# configuration (one rule set with empty rule files: every field kept) into
# the run's own directory and then execs the collector, so the benchmark's
# signal reaches the collector itself. With a third argument it also records
# the collector's peak resident size there once a second.
START=$OUT/start_collector.sh
cat > "$START" <<'EOF'
#!/bin/sh
# start_collector.sh PROGRAM DIR PORT ADDR HS INTERVAL [RSS_FILE]
prog=$1 dir=$2 port=$3 addr=$4 hs=$5 ad=$6 rss=${7:-}
: > "$dir/net.conf"; : > "$dir/ports.conf"; : > "$dir/kopt.conf"
cat > "$dir/baseline.conf" <<CONF
<common rules>
alertToSecond false
entryLowerFold 2
entryUpperFold 2
upMoveMin 5
downMoveMin 3
bytesLowerThreshold 2,S
bytesUpperThreshold 2,S
refreshAll 0
baselineData $dir/baseline.dat
validPoints 1
maxBuildTimes 1
</common rules>
<rule 1>
netwconf $dir/net.conf
portconf $dir/ports.conf
koptconf $dir/kopt.conf
</rule 1>
CONF
ver=5
case "$prog" in *quorix_nf) ver=9 ;; esac
if [ -n "$rss" ]; then
  pid=$$
  ( while kill -0 "$pid" 2>/dev/null; do
      hwm=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null)
      [ -n "$hwm" ] && echo "$hwm" > "$rss"
      sleep 1
    done ) &
fi
exec "$prog" -i "$addr" -p "$port" -v "$ver" -d "$dir/pkt" -w "$dir/working.log" \
  -hs "$hs" -md 3600 -ad "$ad" -uid "$(id -u)" -gid "$(id -g)" -basec "$dir/baseline.conf"
EOF
chmod +x "$START"

# Records kept = the sum of the flow counts of every transaction line in the
# final logs and in a working log left unpublished; packets likewise, so the
# kit can check them against what was sent. A damaged file fails the count.
COUNT=$OUT/count_records.sh
cat > "$COUNT" <<EOF
#!/bin/sh
# count_records.sh DIR [FILE]: with FILE, the collector's per-dump lines are
# kept there too (the run's directory is removed after counting).
set -e
dir=\$1
[ -n "\${2:-}" ] && grep -a " dump" "\$dir/receiver.log" >> "\$2" || true
set -- "\$dir"/pkt_*
[ -e "\$1" ] || set --
[ -s "\$dir/working.log" ] && set -- "\$@" "\$dir/working.log"
[ \$# -gt 0 ] || { echo "records=0 packets=0"; exit 0; }
"$BUILD_BIN/qx_dump" --format json "\$@" > "\$dir/lines.json"
python3 - "\$dir/lines.json" <<'PY'
import json, sys
flows = packets = 0
with open(sys.argv[1]) as f:
    for line in f:
        row = json.loads(line)
        if row.get("type") == "transaction":
            flows += int(row.get("flows", 0))
            packets += int(row.get("packets", 0))
print(f"records={flows} packets={packets}")
PY
EOF
chmod +x "$COUNT"

CUSTOM=()
custom() {  # NAME PROGRAM HS INTERVAL [RSS_FILE [DUMP_LINES_FILE]]: sets CUSTOM
  CUSTOM=(--custom "$1"
    --start "$START $BUILD_BIN/$2 {dir} {port} {addr} $3 $4 ${5:-}"
    --count "$COUNT {dir} ${6:-}" --ready-text "ready to receive")
}

run_bench() {  # VERSION COLLECTOR RATES RECEIVER...
  local ver=$1 prog=$2 rates=$3; shift 3
  local mode=("${MODE[@]}")
  [ -n "$rates" ] && mode+=(--rates "$rates")
  custom "$prog" "$prog" "$HS" 600
  python3 "$KIT/bench.py" --bin "$BIN" --out "$OUT/runs" --results "$RESULTS" \
    --version "$ver" --seq "$SEQ" "${mode[@]}" "${CUSTOM[@]}" "$@" "$prog"
  SEQ=$((SEQ + 200))
}

if [ "$FULL" = 1 ]; then
  MODE=(--secs "${SECS:-10}" --drain 2)
  V5_RATES="" V9_RATES=""
ONLY_PEERS=""
else
  MODE=(--secs "${SECS:-4}" --drain 2)
  V5_RATES=50000,100000,150000,200000,300000,400000
  V9_RATES=50000,100000,150000,200000,300000
fi
if [ -n "$RATES" ]; then
  V5_RATES=$RATES V9_RATES=$RATES
fi
SEQ=$(( ($$ % 40) * 500 ))

for part in $ONLY; do
  case "$part" in
    v5)
      echo "== v5, 65,536 keys, -hs $HS"
      run_bench 5 qx_nf "$V5_RATES" $PEER_LIST
      ;;
    v9)
      echo "== v9, 65,536 keys, -hs $HS"
      run_bench 9 quorix_nf "$V9_RATES" $PEER_LIST
      ;;
    stall) ;;
    *) echo "compare.sh: unknown part $part" >&2; exit 2 ;;
  esac
done

# ---- summary ----------------------------------------------------------------
summary() {
  python3 - "$RESULTS" <<'PY'
import json, sys, collections
runs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
runs = [r for r in runs if r.get("keys", 65536) == 65536 and not r.get("stall")]
by = collections.defaultdict(list)
for r in runs:
    by[(r["version"], r["receiver"])].append(r)
def ns_per_record(r):
    # CPU over the records the receiver took in (all of them when lossless)
    recs_per_s = r["recv_records"] / r["window_s"] if r["window_s"] else 0
    return 1e7 * r["rcv_cpu_pct"] / recs_per_s if recs_per_s else float("nan")
def ok(r):
    return r["loss"] < 0.005 and r["gen_dg_per_s"] >= 0.97 * r["target"]
print()
print(f"{'receiver':12s} {'ver':>3s} {'lossless dg/s':>14s} {'runs ok/all':>11s}  "
      f"CPU ns/record at 25k / 50k / 100k / best (loss at each)")
for (ver, name), rs in sorted(by.items()):
    passed = [r["target"] for r in rs if ok(r)]
    best = max(passed) if passed else None
    at_best = [r for r in rs if r["target"] == best]
    limited = any(r["loss"] < 0.005 and r["gen_dg_per_s"] < 0.97 * r["target"] for r in rs)
    cells = []
    for rate in (25000, 50000, 100000, best):
        sel = [r for r in rs if r["target"] == rate]
        if not sel:
            cells.append("-")
            continue
        cells.append("/".join(f"{ns_per_record(r):.0f}ns({100*r['loss']:.2f}%)" for r in sel))
    best_txt = (f"{best}" if best else "none") + ("+gen" if limited else "")
    print(f"{name:12s} {ver:>3d} {best_txt:>14s} {len([r for r in at_best if ok(r)]):>5d}/"
          f"{len(at_best):<5d}  {'  '.join(cells)}")
print("(+gen: the generator could not reach a higher target, the receiver kept up with it)")
# CPU per record against nfcapd's at the same rate in this run (medians of
# the runs at that rate).
def median(v):
    v = sorted(v)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2
for (ver, name), rs in sorted(by.items()):
    if name in ("nfcapd", "nfacctd") or name.startswith("sink"):
        continue
    peer = by.get((ver, "nfcapd"), [])
    cells = []
    for rate in sorted({r["target"] for r in rs}):
        mine = [ns_per_record(r) for r in rs if r["target"] == rate and ok(r)]
        theirs = [ns_per_record(r) for r in peer if r["target"] == rate and ok(r)]
        if mine and theirs:
            cells.append(f"{rate // 1000}k {median(mine) / median(theirs):.2f}")
    if cells:
        print(f"{name} v{ver} CPU per record / nfcapd's: " + "  ".join(cells))
busy = [r["other_cpu_pct"] for r in runs]
if busy:
    print(f"other processes' CPU during the runs: {min(busy):.0f}-{max(busy):.0f} % of one core"
          " (figures are comparable only when this is near 0)")
PY
}
summary

# ---- dump stall: 1,000,000 keys, 15 s interval, 40 s of traffic ------------
if [[ " $ONLY " == *" stall "* ]]; then
  if [ -z "$STALL_RATE" ]; then
    STALL_RATE=$(python3 - "$RESULTS" <<'PY'
import json, sys
rs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
ok = [r["target"] for r in rs if r["receiver"] == "qx_nf" and r["version"] == 5
      and r["loss"] < 0.005 and r["gen_dg_per_s"] >= 0.97 * r["target"]]
print(max(ok) // 2 if ok else 75000)
PY
)
  fi
  echo
  echo "== dump stall: qx_nf v5, 1,000,000 keys, -hs $STALL_HS, 15 s interval, 40 s at $STALL_RATE dg/s, collector on CPUs $STALL_CPUS"
  RSS=$OUT/stall_rss.txt
  DUMPS=$OUT/stall_dumps.txt
  custom qx_nf qx_nf "$STALL_HS" 15 "$RSS" "$DUMPS"
  python3 "$KIT/bench.py" --bin "$BIN" --out "$OUT/runs" --results "$OUT/stall.jsonl" \
    --version 5 --seq "$SEQ" --secs 40 --drain 3 --keys 1000000 --rate "$STALL_RATE" \
    --rcv-cpus "$STALL_CPUS" \
    "${CUSTOM[@]}" qx_nf
  python3 - "$OUT/stall.jsonl" "$RSS" "$DUMPS" <<'PY'
import json, sys
for l in open(sys.argv[1]):
    r = json.loads(l)
    print(f"records sent {r['sent_records']}, in the dump files {r['recv_records']}, "
          f"lost {r['sent_records'] - r['recv_records']} ({100*r['loss']:.3f} %), "
          f"socket drops (RcvbufErrors) {r['udp_rcvbuf_errors']}, "
          f"receiver CPU {r['rcv_cpu_pct']:.1f} %")
try:
    print("peak RSS of the collector:", open(sys.argv[2]).read().strip())
except OSError:
    pass
try:
    lines = open(sys.argv[3]).read().splitlines()
    if lines:
        print("the collector's dump lines:")
        for l in lines:
            print("  " + l)
except OSError:
    pass
PY
fi
echo
echo "raw results: $RESULTS"
