#!/bin/sh
# Renders each man page given with man -l and fails on any groff or man
# warning, or a page without a NAME section.
status=0
for page in "$@"; do
  err=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l "$page" 2>&1 >/dev/null)
  if [ -n "$err" ]; then
    echo "FAIL  $page:"; echo "$err"; status=1
  elif ! LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^NAME'; then
    echo "FAIL  $page: no NAME section"; status=1
  else
    echo "ok    $page"
  fi
done
exit $status
