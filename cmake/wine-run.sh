#!/bin/bash
# Runs one Windows program under Wine in a throwaway prefix that is created
# here (cmake/wine-prefix.sh) and removed afterwards.
# VOLMARIN_WINE_SETUP names a program that seeds the new prefix;
# VOLMARIN_WINE_FONTS a folder of fonts (Wine's own) to give it.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh"
"$wine_loader" wineboot -i >/dev/null 2>&1
if [[ -n "${VOLMARIN_WINE_FONTS:-}" ]]; then
  # Debian's Wine looks for its own fonts through a path with ".." in it,
  # which it cannot open, and falls back to the system's fonts; its window
  # frames' symbol font, Marlett, has no such stand-in, so the caption
  # buttons show letters. Fonts in the prefix's own folder are found.
  ln -s "$VOLMARIN_WINE_FONTS"/* "$prefix/drive_c/windows/Fonts/"
fi
if [[ -n "${VOLMARIN_WINE_SETUP:-}" ]]; then
  # A caller may seed the fresh prefix (for example with a sample settings tree).
  "$VOLMARIN_WINE_SETUP" "$wine_loader"
fi
status=0
"$wine_loader" "$@" || status=$?
exit "$status"
