#!/bin/bash
# Builds the 64-bit program and opens its window under Wine on a sample
# Ombrelith settings tree, in a throwaway prefix: nothing of yours is touched.
# Without a display, the window opens on a virtual one and a screenshot is
# saved instead.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset windows-x64 >/dev/null
cmake --build --preset windows-x64 -j"$(nproc)" --target Volmarin >/dev/null

# Wine's own fonts give the window frame its symbols.
export VOLMARIN_WINE_SETUP="$PWD/scripts/seed-sample.sh" VOLMARIN_WINE_FONTS=/usr/share/wine/fonts
program=build/windows-x64/ui/Volmarin.exe
if [[ -n "${DISPLAY:-}" ]]; then
  echo "Opening Volmarin on a sample settings tree; close its window to finish."
  cmake/wine-run.sh "$program"
else
  echo "No display: opening Volmarin on a virtual one."
  bash scripts/screenshot.sh build/volmarin-run.png
  echo "Saved a screenshot of the window in build/volmarin-run.png"
fi
