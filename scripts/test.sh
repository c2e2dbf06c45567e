#!/bin/bash
# Builds everything with warnings as errors and runs every test: natively,
# under the sanitizers, and under Wine for the 64-bit Windows build; then
# builds the 32-bit one, checks the four shipped images, builds the release
# again from a clean copy and checks it is the same, runs the fuzz target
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

# The release, built again from a clean copy of the sources in other folders,
# later, and with SOURCE_DATE_EPOCH set where the builds above had none.
archive=build/release/Volmarin-$version-windows.zip
check "release archive" build/release.log bash scripts/release.sh &&
  sed -n '/bytes, 7 files/p' build/release.log | sed 's/^/   /'
check "release contents and SHA256SUMS" build/release-verify.log \
  python3 scripts/release-archive.py verify "$archive" "$version" LICENSE

same_programs_as_tests_built() {
  local sums name file
  sums=$(python3 scripts/release-archive.py sums "$archive") || return
  for name in x64/Volmarin.exe x64/volmarin-cli.exe x86/Volmarin.exe x86/volmarin-cli.exe; do
    file=build/windows-${name%%/*}/$([[ $name == */Volmarin.exe ]] && echo ui || echo cli)/${name#*/}
    echo "$(sha256sum "$file" | cut -d' ' -f1)  $file"
    grep -qxF "$(sha256sum "$file" | cut -d' ' -f1)  $name" <<<"$sums" ||
      { echo "$name in the archive differs from $file"; return 1; }
  done
}
check "reproducible programs" build/reproducible.log same_programs_as_tests_built &&
  sed 's/^/   /' build/reproducible.log

# Packing the same files again, with other file times, gives the same bytes;
# changing a program without its SHA256SUMS line is caught.
archive_is_reproducible_and_checked() {
  local again=build/release-again stamp
  rm -rf "$again" && mkdir -p "$again/check" && cp -r build/release/stage "$again/stage" || return
  touch -d '2001-02-03 04:05:06' "$again"/stage/* "$again"/stage/*/*
  stamp=$(python3 -c 'import sys, zipfile, calendar
print(calendar.timegm(zipfile.ZipFile(sys.argv[1]).infolist()[0].date_time + (0, 0, -1)))' "$archive")
  python3 scripts/release-archive.py pack "$again/stage" "$again/check/Volmarin-$version-windows.zip" \
    "$stamp" || return
  cmp "$archive" "$again/check/Volmarin-$version-windows.zip" || return
  python3 - "$archive" "$again/Volmarin-$version-windows.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], "w") as dst:
    for info in src.infolist():
        data = src.read(info)
        if info.filename == "x64/Volmarin.exe":
            data = data[:-1] + bytes([data[-1] ^ 1])
        dst.writestr(info, data)
PY
  ! python3 scripts/release-archive.py verify "$again/Volmarin-$version-windows.zip" "$version" \
    LICENSE >"$again/verify.log" || { echo "a changed program passed the archive check"; return 1; }
  cat "$again/verify.log"
  grep -q "SHA256SUMS does not match" "$again/verify.log"
}
check "reproducible archive, changes caught" build/release-again.log archive_is_reproducible_and_checked

# The fuzz target builds and holds for a short while; scripts/fuzz.sh runs it longer.
check "fuzz" build/fuzz.log bash scripts/fuzz.sh 30 &&
  grep -o 'Done [0-9]* runs.*' build/fuzz.log | sed 's/^/   fuzz: /'

check "clang-format" build/format.log clang-format --dry-run --Werror $(git ls-files '*.cpp' '*.h')

echo "$passed passed, $failed failed"
((failed == 0))
