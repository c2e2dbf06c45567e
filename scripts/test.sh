#!/bin/bash
# Builds everything (native, 64-bit and 32-bit Windows) with warnings as
# errors and runs every test: natively, and under Wine for the 64-bit build.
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

build() {
  cmake --preset "$1" >"build/$1.log" 2>&1 && cmake --build --preset "$1" -j"$(nproc)" >>"build/$1.log" 2>&1
}

# Counts the cases each test program reported in its results file.
count_results() {
  local dir=$1 total=0 bad=0 file counts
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
  rm -rf "$results"
  mkdir -p "$results"
  if ! build "$preset"; then
    tail -40 "build/$preset.log"
    record "$preset build" 0 1
    return
  fi
  record "$preset build" 1 0
  # Under Wine a Unix path is reached through drive Z:.
  local drive=""
  [[ $preset == windows-* ]] && drive="Z:"
  local status=0
  GTEST_OUTPUT="xml:$drive$PWD/$results/" ctest --preset "$preset" -j"$(nproc)" >"build/$preset-tests.log" 2>&1 || status=$?
  tail -15 "build/$preset-tests.log"
  read -r ok bad < <(count_results "$results")
  # A failing run always counts, even if no results file says so.
  if ((status != 0 && bad == 0)); then bad=1; fi
  # Figures the tests report about themselves.
  grep -ho 'name="figures" value="[^"]*"' "$results"/*.xml 2>/dev/null |
    sed 's/name="figures" value="\(.*\)"/   \1/' || true
  # A program that crashed before writing its results still counts as failed.
  local programs
  programs=$(ctest --preset "$preset" -N 2>/dev/null | grep -c 'Test *#')
  local written
  written=$(find "$results" -name '*.xml' | wc -l)
  if ((written < programs)); then bad=$((bad + programs - written)); fi
  record "$preset tests" "$ok" "$bad"
}

mkdir -p build
run_suite native
# The same tests under AddressSanitizer (with LeakSanitizer) and UBSan.
run_suite native-sanitize
run_suite windows-x64
# 32-bit: compiled and linked only, as Wine here runs 64-bit programs alone.
if build windows-x86; then record "windows-x86 build" 1 0; else tail -40 build/windows-x86.log; record "windows-x86 build" 0 1; fi

# The programs as shipped: system DLLs only, ASLR and DEP, small.
for arch in x86_64:windows-x64 i686:windows-x86; do
  if bash scripts/check-image.sh "${arch%%:*}-w64-mingw32-objdump" "build/${arch#*:}/ui/Volmarin.exe"; then
    record "${arch#*:} image" 1 0
  else
    record "${arch#*:} image" 0 1
  fi
done

# The fuzz target builds and holds for a short while; scripts/fuzz.sh runs it longer.
if bash scripts/fuzz.sh 30 >build/fuzz.log 2>&1; then
  grep -o 'Done [0-9]* runs.*' build/fuzz.log | sed 's/^/   fuzz: /'
  record "fuzz" 1 0
else
  tail -30 build/fuzz.log
  record "fuzz" 0 1
fi

if clang-format --dry-run --Werror $(git ls-files '*.cpp' '*.h') >build/format.log 2>&1; then
  record "clang-format" 1 0
else
  head -20 build/format.log
  record "clang-format" 0 1
fi

echo "$passed passed, $failed failed"
((failed == 0))
