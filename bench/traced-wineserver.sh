#!/bin/bash
# Run by cmake/wine-run.sh in its fresh prefix (as VOLMARIN_WINE_SETUP):
# replaces the prefix's wineserver with one that writes every request and
# reply to the file VOLMARIN_WINE_TRACE names, for bench/round-trips.sh.
set -euo pipefail
: "${VOLMARIN_WINE_TRACE:?names the trace file}"

wineserver -k || true
wineserver -w
# In the foreground, so that its trace goes to the file; persistent, so that
# it waits for the program rather than ending with wineboot's processes.
# cmake/wine-run.sh ends it with the prefix.
wineserver -f -d2 -p 2>"$VOLMARIN_WINE_TRACE" >/dev/null &
# It listens once it says it has started.
for _ in $(seq 200); do
  grep -q '^wineserver: starting' "$VOLMARIN_WINE_TRACE" && exit 0
  sleep 0.05
done
echo "traced-wineserver.sh: the traced wineserver did not start" >&2
exit 1
