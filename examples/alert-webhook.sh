#!/bin/sh
# Alert or dump command for qx_nf / quorix_nf: posts each event as a JSON
# object to a web hook with curl.
#
#   qx_nf ... --alert-command '/usr/share/quorix/hooks/alert-webhook.sh /etc/quorix/webhook.curl'
#
# The one argument is a curl configuration file holding the hook's address
# and any credentials, so that no secret shows in a process list:
#
#   url = "https://hooks.example.net/services/T0KEN"
#   header = "Authorization: Bearer ..."      (if the hook wants one)
#
# Make it readable by the collector's user only:
#   install -m 0640 -o root -g quorix webhook.curl /etc/quorix/webhook.curl
#
# The JSON object holds every QX_* variable of the event, e.g.
#   {"QX_EVENT_KIND": "traffic_high", "QX_VALUE": "20000.00", ...}
# built by jq (or python3) from the environment: event data is encoded as
# JSON strings, never pasted into JSON or shell text.
set -eu

config=${1:?usage: alert-webhook.sh CURL_CONFIG_FILE}

if command -v jq >/dev/null 2>&1; then
  body=$(jq -n 'env | with_entries(select(.key | startswith("QX_")))')
else
  body=$(python3 -c 'import json, os
print(json.dumps({k: v for k, v in os.environ.items() if k.startswith("QX_")}))')
fi

# Within the collector's time limit for commands (--hook-timeout, 10 s by
# default); a failure makes curl exit non-zero, which the collector reports.
printf '%s\n' "$body" | exec curl --silent --show-error --fail --max-time 8 \
  --config "$config" -H 'Content-Type: application/json' --data-binary @-
