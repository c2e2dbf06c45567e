#!/bin/bash
# Takes a screenshot of the window after one confirmed clean-up over the
# sample settings, on a virtual display in a throwaway Wine prefix.
# Usage: scripts/screenshot.sh [OUTPUT.png]   (default docs/volmarin.png)
set -euo pipefail
cd "$(dirname "$0")/.."
output=$PWD/${1:-docs/volmarin.png}

bash scripts/install-deps.sh
program=$PWD/build/windows-x64/ui/Volmarin.exe
if [[ ! -x $program ]]; then
  cmake --preset windows-x64 >/dev/null
  cmake --build --preset windows-x64 -j"$(nproc)" --target Volmarin >/dev/null
fi

display=:$((100 + RANDOM % 400))
Xvfb "$display" -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
trap 'kill "$xvfb" 2>/dev/null || true' EXIT

# Wine draws the window frame itself on a virtual desktop, with the symbols
# of its own fonts, as Windows does.
export VOLMARIN_WINE_SETUP="$PWD/scripts/seed-sample.sh" VOLMARIN_WINE_FONTS=/usr/share/wine/fonts
# A user name of the kind a Windows user has, for the backup's path in the log.
USER=Alex LOGNAME=Alex cmake/wine-run.sh explorer /desktop=Volmarin,470x340 "$program" &
runner=$!
for _ in $(seq 60); do
  xdotool search --name 'Wine desktop' >/dev/null 2>&1 && break
  sleep 1
done
sleep 4
# The log has the focus: Tab to "Clean-up", press it, confirm with Enter.
xdotool key Tab space
sleep 1
xdotool key Return
sleep 2
import -window root -crop 470x340+0+0 +repage "$output"
xdotool key alt+F4
sleep 2
kill "$runner" 2>/dev/null || true
wait "$runner" 2>/dev/null || true
