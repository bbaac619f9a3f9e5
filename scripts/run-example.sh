#!/usr/bin/env bash
# Builds the collectors and starts qx_nf on the bundled example
# configuration, listening on 127.0.0.1:2055 with a 10-second dump interval.
# Dump files appear in out/; read them with build/qx_dump. Ctrl-C ends it
# after a last dump.
set -euo pipefail
cd "$(dirname "$0")/.."
PROGRAM=${PROGRAM:-qx_nf}
PORT=${PORT:-2055}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build qx_nf quorix_nf qx_dump
mkdir -p out
exec "build/$PROGRAM" -i 127.0.0.1 -p "$PORT" -v 5 -d out/pkt -w out/working.log \
  -hs 1000003 -md 3600 -ad 10 -uid "$(id -u)" -gid "$(id -g)" -basec examples/baseline.conf
