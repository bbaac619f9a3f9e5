#!/usr/bin/env bash
# Sends a few NetFlow datagrams to a collector on loopback, with nothing but
# bash (its /dev/udp redirection), so the example can be tried without an
# exporter:
#
#   scripts/send-example-flows.sh [qx_nf|quorix_nf] [PORT] [COUNT]
#
# qx_nf gets NetFlow v5 datagrams (default port 2055), quorix_nf NetFlow v9
# ones carrying their template (default port 2056). Each datagram holds three
# flows of one HTTPS conversation and one DNS query, timed now; sequence
# numbers count up. COUNT datagrams are sent (default 3).
set -euo pipefail
PROGRAM=${1:-qx_nf}
case "$PROGRAM" in
  qx_nf) PORT=${2:-2055} ;;
  quorix_nf) PORT=${2:-2056} ;;
  *) echo "usage: $0 [qx_nf|quorix_nf] [PORT] [COUNT]" >&2; exit 2 ;;
esac
COUNT=${3:-3}

h8() { printf '%02x' "$1"; }
h16() { printf '%04x' "$1"; }
h32() { printf '%08x' "$1"; }
ip() { local IFS=.; set -- $1; printf '%02x%02x%02x%02x' "$1" "$2" "$3" "$4"; }

# src dst sport dport proto packets bytes in_if out_if
FLOWS=(
  "10.1.2.3 192.0.2.10 51514 443 6 12 4800 1 2"
  "192.0.2.10 10.1.2.3 443 51514 6 10 9200 2 1"
  "10.1.2.3 192.0.2.53 40000 53 17 1 64 1 2"
)
UPTIME=600000  # exporter uptime in ms; flows began 5 s and ended 1 s ago

v5() {  # $1 sequence
  local d r now
  now=$(date +%s)
  d="$(h16 5)$(h16 ${#FLOWS[@]})$(h32 $UPTIME)$(h32 "$now")$(h32 0)$(h32 "$1")$(h8 0)$(h8 0)$(h16 0)"
  for r in "${FLOWS[@]}"; do
    set -- $r
    d+="$(ip "$1")$(ip "$2")$(ip 0.0.0.0)$(h16 "$8")$(h16 "$9")$(h32 "$6")$(h32 "$7")"
    d+="$(h32 $((UPTIME - 5000)))$(h32 $((UPTIME - 1000)))$(h16 "$3")$(h16 "$4")"
    d+="$(h8 0)$(h8 0)$(h8 "$5")$(h8 0)$(h16 0)$(h16 0)$(h8 0)$(h8 0)$(h16 0)"
  done
  echo "$d"
}

v9() {  # $1 sequence
  local seq=$1
  # template 256: addresses, ports, protocol, ToS, bytes, packets,
  # interfaces, first and last switched
  local layout="8:4 12:4 7:2 11:2 4:1 5:1 1:4 2:4 10:2 14:2 22:4 21:4"
  local t="" n=0 f d r data now
  for f in $layout; do t+="$(h16 "${f%%:*}")$(h16 "${f##*:}")"; n=$((n + 1)); done
  t="$(h16 0)$(h16 $((8 + 4 * n)))$(h16 256)$(h16 "$n")$t"
  data=""
  for r in "${FLOWS[@]}"; do
    set -- $r
    data+="$(ip "$1")$(ip "$2")$(h16 "$3")$(h16 "$4")$(h8 "$5")$(h8 0)$(h32 "$7")$(h32 "$6")"
    data+="$(h16 "$8")$(h16 "$9")$(h32 $((UPTIME - 5000)))$(h32 $((UPTIME - 1000)))"
  done
  while [ $(((${#data} / 2 + 4) % 4)) -ne 0 ]; do data+="00"; done
  data="$(h16 256)$(h16 $((${#data} / 2 + 4)))$data"
  now=$(date +%s)
  echo "$(h16 9)$(h16 $((1 + ${#FLOWS[@]})))$(h32 $UPTIME)$(h32 "$now")$(h32 "$seq")$(h32 0)$t$data"
}

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for ((i = 1; i <= COUNT; i++)); do
  if [ "$PROGRAM" = qx_nf ]; then hex=$(v5 "$i"); else hex=$(v9 "$i"); fi
  # printf may write in pieces; dd sends the whole datagram in one write
  printf "$(sed 's/../\\x&/g' <<<"$hex")" >"$tmp"
  dd if="$tmp" bs=65536 status=none >/dev/udp/127.0.0.1/"$PORT"
done
echo "sent $COUNT NetFlow $([ "$PROGRAM" = qx_nf ] && echo v5 || echo v9) datagrams of ${#FLOWS[@]} flows to 127.0.0.1:$PORT"
