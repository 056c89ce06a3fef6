#!/bin/sh
# Ends the s_server peers start-peers.sh started from this output folder.
#   stop-peers.sh <output folder>
out=${1:?usage: stop-peers.sh <output folder>}
for pidfile in "$out"/*.pid; do
  [ -f "$pidfile" ] || continue
  kill "$(cat "$pidfile")" 2>/dev/null || true
  rm -f "$pidfile"
done
exit 0
