# Sourced: makes a throwaway Wine prefix, removed when the sourcing script
# exits, so no test or benchmark ever sees a user's own registry. Sets
# wine_loader and prefix, and exports WINEPREFIX and the rest for it.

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
