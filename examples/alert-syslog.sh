#!/bin/sh
# Alert or dump command for qx_nf / quorix_nf: each event as one syslog
# message (in the journal under the tag quorix/INSTANCE).
#
#   qx_nf ... --alert-command /usr/share/quorix/hooks/alert-syslog.sh
#   qx_nf ... --dump-command  /usr/share/quorix/hooks/alert-syslog.sh
#
# The collector passes the event in QX_* environment variables; they are
# handed to logger as data (after --), never run or expanded as shell text.
set -eu

kind=${QX_EVENT_KIND:-unknown}
tag="quorix/${QX_INSTANCE:-${QX_COLLECTOR:-collector}}"
case $kind in
  traffic_high | traffic_low | transactions_high | transactions_low) priority=user.warning ;;
  *) priority=user.notice ;;
esac
if [ "$kind" = dump ]; then
  message="dump ${QX_FILE:-?} datagrams=${QX_DATAGRAMS:-?} records=${QX_RECORDS:-?} kept=${QX_KEPT:-?}"
else
  # the event line as the collector printed it
  message=${QX_EVENT_LINE:-$kind}
fi
exec logger -t "$tag" -p "$priority" -- "$message"
