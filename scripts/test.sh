#!/bin/bash
# Builds everything with warnings as errors and runs every test: natively,
# under the sanitizers, and under Wine for the 64-bit Windows build; then
# builds the 32-bit one, checks both images, runs the fuzz target briefly and
# checks the formatting. Ends with "N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || { echo "0 passed, 1 failed"; exit 1; }
export VOLMARIN_WARNINGS_AS_ERRORS=ON

passed=0
failed=0
record() {  # name, passed, failed
  echo "== $1: $2 passed, $3 failed"
  passed=$((passed + $2))
  failed=$((failed + $3))
}

# Runs one check with its output in a log, shown in part when it fails.
check() {  # name, log, command...
  local name=$1 log=$2
  shift 2
  if "$@" >"$log" 2>&1; then
    record "$name" 1 0
  else
    tail -30 "$log"
    record "$name" 0 1
    return 1
  fi
}

build() {
  cmake --preset "$1" && cmake --build --preset "$1" -j"$(nproc)"
}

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

mkdir -p build
run_suite native
# The same tests under AddressSanitizer (with LeakSanitizer) and UBSan.
run_suite native-sanitize
run_suite windows-x64
# 32-bit: compiled and linked only, as Wine here runs 64-bit programs alone.
check "windows-x86 build" build/windows-x86.log build windows-x86

# The programs as shipped: system DLLs only, ASLR and DEP, small.
for arch in x86_64:windows-x64 i686:windows-x86; do
  check "${arch#*:} image" "build/${arch#*:}-image.log" \
    bash scripts/check-image.sh "${arch%%:*}-w64-mingw32-objdump" "build/${arch#*:}/ui/Volmarin.exe" &&
    cat "build/${arch#*:}-image.log"
done

# The fuzz target builds and holds for a short while; scripts/fuzz.sh runs it longer.
check "fuzz" build/fuzz.log bash scripts/fuzz.sh 30 &&
  grep -o 'Done [0-9]* runs.*' build/fuzz.log | sed 's/^/   fuzz: /'

check "clang-format" build/format.log clang-format --dry-run --Werror $(git ls-files '*.cpp' '*.h')

echo "$passed passed, $failed failed"
((failed == 0))
