#!/usr/bin/env bash
# The example alert command that posts to a web hook, as an operator runs
# it: a listener on loopback receives one JSON object holding every QX_*
# variable of the event, values with shell and JSON syntax intact; the hook's
# address comes from a curl configuration file; a hook that answers with an
# error makes the command fail. Needs curl and jq or python3.
set -uo pipefail
cd "$(dirname "$0")/../.."
. tests/shell/lib.sh

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "skip  $tool not installed"; exit 0; }
done
work=$(mktemp -d)
LISTENER=""
cleanup() {
  [ -n "$LISTENER" ] && kill "$LISTENER" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# listen STATUS: one request on a free loopback port; the body goes to
# $work/body, the port to $work/port
listen() {
  rm -f "$work/port" "$work/body"
  python3 - "$work" "$1" <<'PY' &
import http.server, sys
work, status = sys.argv[1], int(sys.argv[2])
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with open(work + "/body.tmp", "wb") as f:
            f.write(body)
        import os
        os.rename(work + "/body.tmp", work + "/body")
        self.send_response(status)
        self.end_headers()
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
with open(work + "/port.tmp", "w") as f:
    f.write(str(s.server_port))
import os
os.rename(work + "/port.tmp", work + "/port")
s.timeout = 60
s.handle_request()
PY
  LISTENER=$!
  wait_for 30 test -s "$work/port"
  printf 'url = "http://127.0.0.1:%s/hook"\n' "$(cat "$work/port")" >"$work/hook.curl"
}

hostile='20"0 $(touch '"$work"'/pwned) `id` \ '"'"'x'"'"
listen 200
QX_EVENT_KIND=traffic_high QX_VALUE="$hostile" QX_INSTANCE=edge OTHER=not-sent \
  examples/alert-webhook.sh "$work/hook.curl"
check "alert-webhook.sh posts and succeeds" [ $? = 0 ]
wait_for 30 test -s "$work/body"
check "the body is one JSON object of the QX_ variables, values intact" python3 - "$work/body" "$hostile" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
want = {"QX_EVENT_KIND": "traffic_high", "QX_VALUE": sys.argv[2], "QX_INSTANCE": "edge"}
sys.exit(0 if {k: d.get(k) for k in want} == want and "OTHER" not in d else 1)
PY
check "nothing in a value was run" [ ! -e "$work/pwned" ]
wait "$LISTENER" 2>/dev/null
LISTENER=""

listen 500
QX_EVENT_KIND=dump QX_FILE=/x/pkt_6941AE63 examples/alert-webhook.sh "$work/hook.curl" 2>/dev/null
check "a hook answering 500 makes it fail" [ $? != 0 ]
wait "$LISTENER" 2>/dev/null
LISTENER=""
summary alert_examples
