#!/usr/bin/env bash
# Builds the collectors and runs one on the bundled example configuration:
#
#   ./scripts/run-example.sh            qx_nf      (NetFlow v1/v5/v7), UDP 127.0.0.1:2055, out/qx_nf/
#   ./scripts/run-example.sh quorix_nf  quorix_nf  (NetFlow v9),       UDP 127.0.0.1:2056, out/quorix_nf/
#
# Installs the build tools first when they are missing (as root; otherwise it
# prints the apt-get line and stops). A fresh build directory is configured
# without tests, benchmarks and fuzzers; an existing one is reused as it is.
# Dumps every 10 s; Ctrl-C (or SIGTERM) ends the collector after a last dump.
# PORT and OUT override the port and the output directory.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

PROGRAM=${1:-${PROGRAM:-qx_nf}}
case "$PROGRAM" in
  qx_nf)     PORT=${PORT:-2055}; VERSION=5 ;;
  quorix_nf) PORT=${PORT:-2056}; VERSION=9 ;;
  *) echo "usage: $0 [qx_nf|quorix_nf]" >&2; exit 2 ;;
esac
OUT=${OUT:-out/$PROGRAM}

qx_ensure_packages $QX_BUILD_PACKAGES
if ! { [ -f build/CMakeCache.txt ] && cmake build >/dev/null 2>&1; }; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQX_TESTS=OFF -DQX_BENCH=OFF -DQX_FUZZ=OFF -DQX_SANITIZE=OFF >/dev/null
fi
ninja -C build qx_nf quorix_nf qx_dump

# Each collector gets its own directory, baseline files included, so both
# examples can run side by side from one checkout.
mkdir -p "$OUT"
sed -E "s#^(baselineData|histBSfile)([[:space:]]+)out/#\1\2$OUT/#" examples/baseline.conf \
  >"$OUT/baseline.conf"

cat <<INFO
== $PROGRAM on UDP 127.0.0.1:$PORT, a dump every 10 s
   dump files:  $OUT/pkt_XXXXXXXX (the working log is $OUT/working.log)
   baseline:    $OUT/baseline.conf (a copy of examples/baseline.conf with its files in $OUT/)
   send flows:  scripts/send-example-flows.sh $PROGRAM $PORT        (a few NetFlow v$VERSION datagrams, bash only)
                softflowd -r CAPTURE.pcap -n 127.0.0.1:$PORT -v $VERSION   (a capture of your own, e.g. tcpdump -w)
                sudo softflowd -i eth0 -n 127.0.0.1:$PORT -v $VERSION -d   (live traffic of an interface)
   read dumps:  build/qx_dump $OUT/pkt_*        (a table; --format raw for the lines as written,
                                                 --format csv or --format json for fields)
   stop:        Ctrl-C, or kill -TERM $$: a last dump, then exit
INFO
exec "build/$PROGRAM" -i 127.0.0.1 -p "$PORT" -v "$VERSION" -d "$OUT/pkt" -w "$OUT/working.log" \
  -hs 1000003 -md 3600 -ad 10 -uid "$(id -u)" -gid "$(id -g)" -basec "$OUT/baseline.conf"
