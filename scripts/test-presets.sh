#!/bin/bash
# Builds the presets with warnings as errors and runs their tests: natively,
# under AddressSanitizer (with LeakSanitizer) and UBSan, and under Wine for
# the 64-bit Windows build; the 32-bit one is only built and linked, as Wine
# here runs 64-bit programs alone. Prints what the tests counted about
# themselves and ends with "N passed, M failed", a test case counting as one.
# Usage: scripts/test-presets.sh [PRESET...]   (default: all four)
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/checks.sh

# Counts the cases each test program reported in its results file.
count_results() {
  local dir=$1 total=0 bad=0 file counts t f
  for file in "$dir"/*.xml; do
    [[ -e $file ]] || continue
    counts=$(sed -n 's/.*<testsuites tests="\([0-9]*\)" failures="\([0-9]*\)".*/\1 \2/p' "$file" | head -1)
    read -r t f <<<"${counts:-0 1}"
    total=$((total + t))
    bad=$((bad + f))
  done
  echo "$((total - bad)) $bad"
}

run_suite() {  # preset
  local preset=$1 results="build/$1/test-results"
  check "$preset build" "build/$preset.log" build "$preset" || return
  rm -rf "$results"
  mkdir -p "$results"
  # Under Wine a Unix path is reached through drive Z:.
  local drive=""
  [[ $preset == windows-* ]] && drive="Z:"
  local status=0
  GTEST_OUTPUT="xml:$drive$PWD/$results/" ctest --preset "$preset" -j"$(nproc)" \
    >"build/$preset-tests.log" 2>&1 || status=$?
  tail -15 "build/$preset-tests.log"
  local ok bad
  read -r ok bad < <(count_results "$results")
  # Figures the tests report about themselves.
  grep -ho 'name="figures" value="[^"]*"' "$results"/*.xml 2>/dev/null |
    sed 's/name="figures" value="\(.*\)"/   \1/' || true
  # A failing run counts even when no results file says so, as when a
  # program crashed before writing its results.
  if ((status != 0 && bad == 0)); then bad=1; fi
  record "$preset tests" "$ok" "$bad"
}

presets=("$@")
((${#presets[@]})) || presets=(native native-sanitize windows-x64 windows-x86)
for preset in "${presets[@]}"; do
  if [[ $preset == windows-x86 ]]; then
    check "windows-x86 build" build/windows-x86.log build windows-x86
  else
    run_suite "$preset"
  fi
done
finish
