#!/bin/bash
# Builds everything with warnings as errors and runs every test: natively,
# under the sanitizers, and under Wine for the 64-bit Windows build; then
# builds the 32-bit one, checks the four shipped images, runs the fuzz target
# briefly and checks the formatting. Ends with "N passed, M failed".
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

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows-x64/CMakeCache.txt)

# The programs as shipped: only listed imports of system DLLs, Vista, ASLR
# and DEP, no time stamp, the project's version and license, small.
for arch in x86_64:windows-x64 i686:windows-x86; do
  for program in ui/Volmarin.exe:gui cli/volmarin-cli.exe:console; do
    log=build/${arch#*:}-$(basename "${program%%:*}" .exe)-image.log
    check "${arch#*:} $(basename "${program%%:*}") image" "$log" \
      bash scripts/check-image.sh "${arch%%:*}-w64-mingw32-objdump" \
      "build/${arch#*:}/${program%%:*}" "${program#*:}" "$version" &&
      sed 's/^/   /' "$log"
  done
done

# The image check itself: a program linked as MinGW-w64 links by default,
# calling a Windows 8 function, must fail it for each of those reasons.
image_check_rejects_bad_image() {
  local dir=build/image-check-probe
  mkdir -p "$dir"
  printf '%s\n' '#include <windows.h>' \
    'int main(void) { FILETIME t; GetSystemTimePreciseAsFileTime(&t); return (int)t.dwLowDateTime; }' \
    >"$dir/probe.c"
  x86_64-w64-mingw32-gcc -O2 "$dir/probe.c" -o "$dir/probe.exe" || return
  if bash scripts/check-image.sh x86_64-w64-mingw32-objdump "$dir/probe.exe" console "$version" \
    >"$dir/check.log"; then
    echo "the image check passed a program it must reject"
    return 1
  fi
  cat "$dir/check.log"
  local reason
  for reason in "imports KERNEL32.DLL GetSystemTimePreciseAsFileTime, which" \
    "subsystem version is" "has a time stamp" "ProductVersion" "manifest"; do
    grep -qF "$reason" "$dir/check.log" || { echo "missing: $reason"; return 1; }
  done
}
check "image check rejects a bad image" build/image-check-probe.log image_check_rejects_bad_image

# The one version, as the console program reports it.
cli_reports_version() {
  local reported
  reported=$(cmake/wine-run.sh build/windows-x64/cli/volmarin-cli.exe --version | tr -d '\r')
  echo "$reported"
  [[ $reported == "volmarin-cli $version" ]]
}
check "volmarin-cli --version" build/cli-version.log cli_reports_version

# The fuzz target builds and holds for a short while; scripts/fuzz.sh runs it longer.
check "fuzz" build/fuzz.log bash scripts/fuzz.sh 30 &&
  grep -o 'Done [0-9]* runs.*' build/fuzz.log | sed 's/^/   fuzz: /'

check "clang-format" build/format.log clang-format --dry-run --Werror $(git ls-files '*.cpp' '*.h')

echo "$passed passed, $failed failed"
((failed == 0))
