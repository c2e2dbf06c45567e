#!/bin/bash
# Runs one Windows program under Wine in a throwaway prefix that is created
# here and removed afterwards, so no test ever sees a user's own registry.
# VOLMARIN_WINE_SETUP names a program that seeds the new prefix;
# VOLMARIN_WINE_FONTS a folder of fonts (Wine's own) to give it.
set -euo pipefail

wine_loader=$(command -v wine64 || echo /usr/lib/wine/wine64)
prefix=$(mktemp -d "${TMPDIR:-/tmp}/volmarin-wine.XXXXXX")

remove_prefix() {
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap remove_prefix EXIT

# Wine links the prefix's Documents and other shell folders into the Unix
# home: a home inside the prefix keeps everything a program writes there.
mkdir "$prefix/home"
export HOME="$prefix/home"
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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
