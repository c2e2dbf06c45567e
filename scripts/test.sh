#!/bin/bash
# Builds everything with warnings as errors and runs every test: natively,
# under the sanitizers, and under Wine for the 64-bit Windows build; then
# builds the 32-bit one, checks the four shipped images and the import list,
# builds the release again from a clean copy, in another time zone and
# language, unsigned and signed, and checks it is the same, runs the fuzz target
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

# The programs as shipped: only listed imports of system DLLs, Vista, ASLR,
# DEP and a large address space, SEH as the code uses it, the stack protector
# and _FORTIFY_SOURCE, no time stamp, the project's version and license,
# small. Checked in another time zone than the build's, which is UTC here.
for arch in x86_64:windows-x64 i686:windows-x86; do
  for program in ui/Volmarin.exe:gui cli/volmarin-cli.exe:console; do
    log=build/${arch#*:}-$(basename "${program%%:*}" .exe)-image.log
    check "${arch#*:} $(basename "${program%%:*}") image" "$log" \
      env TZ=America/New_York bash scripts/check-image.sh "${arch%%:*}-w64-mingw32-objdump" \
      "build/${arch#*:}/${program%%:*}" "${program#*:}" "$version" &&
      sed 's/^/   /' "$log"
  done
done
shipped=(build/windows-x{64,86}/{ui/Volmarin,cli/volmarin-cli}.exe)
check "import list matches the programs" build/import-list.log \
  bash scripts/check-image.sh --list x86_64-w64-mingw32-objdump "${shipped[@]}" &&
  sed 's/^/   /' build/import-list.log

# The image check itself: programs linked as MinGW-w64 links by default must
# fail it, each for every one of its reasons: one calling a Windows 8
# function, a 32-bit one, and a 32-bit one that registers an SEH handler.
image_check_rejects_bad_images() {
  local dir=build/image-check-probe triple source reasons log
  rm -rf "$dir" && mkdir -p "$dir" || return
  printf '%s\n' '#include <windows.h>' \
    'int main(void) { FILETIME t; GetSystemTimePreciseAsFileTime(&t); return (int)t.dwLowDateTime; }' \
    >"$dir/win8.c"
  printf '%s\n' 'int main(void) { return 0; }' >"$dir/plain.c"
  printf '%s\n' 'int main(void) {' \
    '  void* frame[2] = {0, 0};' \
    '  __asm__ volatile("movl %%fs:0, %%eax\n\tmovl %%eax, (%0)\n\tmovl %0, %%fs:0" : : "r"(frame) : "eax", "memory");' \
    '  return 0;' '}' >"$dir/seh.c"
  while IFS='|' read -r triple source reasons; do
    log=$dir/${triple%%-*}-$source.log
    # As the build does it, with a map and compile commands, but no hardening.
    (cd "$dir" && "$triple-gcc" -O2 -c "$source.c" -o "$triple-$source.obj" &&
      "$triple-gcc" "$triple-$source.obj" -o "$triple-$source.exe" -Wl,-Map="$triple-$source.exe.map" &&
      printf '[{"directory": "%s", "command": "%s -O2 -c %s.c -o %s", "file": "%s.c"}]\n' \
        "$PWD" "$triple-gcc" "$source" "$triple-$source.obj" "$source" >compile_commands.json) || return
    if bash scripts/check-image.sh "$triple-objdump" "$dir/$triple-$source.exe" console "$version" \
      >"$log"; then
      echo "the image check passed $triple-$source.exe, which it must reject"
      return 1
    fi
    cat "$log"
    local reason
    IFS=';' read -ra reasons <<<"$reasons"
    for reason in "${reasons[@]}"; do
      grep -qF "$reason" "$log" || { echo "missing: $reason"; return 1; }
    done
  done <<'PROBES'
x86_64-w64-mingw32|win8|imports KERNEL32.DLL GetSystemTimePreciseAsFileTime, which;subsystem version is;has a time stamp;ProductVersion;manifest;has no stack protector;compiled without -fstack-protector-strong, -D_FORTIFY_SOURCE=2
i686-w64-mingw32|plain|is not large-address-aware;registers no SEH handler but is not marked NO_SEH;has no stack protector
i686-w64-mingw32|seh|registers an SEH handler;%fs:0x0
PROBES
  # And the list: a function no program imports, one loaded at run time.
  mkdir -p "$dir/scripts" && cp scripts/check-image.sh "$dir/scripts/" &&
    { cat scripts/windows-imports.txt
      echo 'KERNEL32.DLL  GetLocaleInfoW  XP'
      echo 'SHELL32.DLL  SHGetKnownFolderPath  Vista'; } >"$dir/scripts/windows-imports.txt" || return
  if bash "$dir/scripts/check-image.sh" --list x86_64-w64-mingw32-objdump "${shipped[@]}" \
    >"$dir/list.log"; then
    echo "the import list check passed a list with lines no program imports"
    return 1
  fi
  cat "$dir/list.log"
  grep -q "lists KERNEL32.DLL GetLocaleInfoW, which none of the 4 programs imports" "$dir/list.log" &&
    grep -q "lists SHELL32.DLL SHGetKnownFolderPath, which the programs load at run time" "$dir/list.log"
}
check "image check rejects bad images" build/image-check-probe.log image_check_rejects_bad_images

# The one version, as the console program reports it.
cli_reports_version() {
  local reported
  reported=$(cmake/wine-run.sh build/windows-x64/cli/volmarin-cli.exe --version | tr -d '\r')
  echo "$reported"
  [[ $reported == "volmarin-cli $version" ]]
}
check "volmarin-cli --version" build/cli-version.log cli_reports_version

# The release, built again from a clean copy of the sources in other folders,
# later, with SOURCE_DATE_EPOCH set where the builds above had none, and in
# another time zone and language (a German locale made for it here).
in_another_place() {
  mkdir -p build/locale &&
    { [[ -d build/locale/de_DE.UTF-8 ]] || localedef -i de_DE -f UTF-8 build/locale/de_DE.UTF-8; } || return
  local place=(env TZ=Pacific/Chatham LOCPATH="$PWD/build/locale" LC_ALL=de_DE.UTF-8)
  # Thursday, 1 January 1970, 12:45 on the Chatham Islands: both took effect.
  [[ $("${place[@]}" date -d @0 '+%A %H:%M') == "Donnerstag 12:45" ]] ||
    { echo "the time zone or the locale did not take effect"; return 1; }
  "${place[@]}" "$@"
}
archive=build/release/Volmarin-$version-windows.zip
check "release archive (TZ=Pacific/Chatham, LC_ALL=de_DE.UTF-8)" build/release.log \
  in_another_place bash scripts/release.sh &&
  sed -n '/bytes, 8 files/p' build/release.log | sed 's/^/   /'
check "release contents and SHA256SUMS" build/release-verify.log \
  python3 scripts/release-archive.py verify "$archive" "$version" LICENSE
published_checksum_matches() {
  (cd "$(dirname "$archive")" && sha256sum -c "$(basename "$archive").sha256")
}
check "published checksum beside the archive" build/release-sha256.log published_checksum_matches

# A program of the archive as built: without its signature, if it has one.
unsigned_program() {  # archive, name, output
  python3 scripts/release-archive.py extract "$1" "$2" "$3.shipped" || return
  # The security directory (data directory entry 4) holds the signature.
  if x86_64-w64-mingw32-objdump -p "$3.shipped" |
    awk '$1 == "Entry" && $2 == "4" { signed = $3 !~ /^0+$/ } END { exit !signed }'; then
    osslsigncode remove-signature -in "$3.shipped" -out "$3" >/dev/null && rm "$3.shipped"
  else
    mv "$3.shipped" "$3"
  fi
}
programs=(x64/Volmarin.exe x64/volmarin-cli.exe x86/Volmarin.exe x86/volmarin-cli.exe)
built_program() {  # name in the archive: the program the tests built
  echo "build/windows-${1%%/*}/$([[ $1 == */Volmarin.exe ]] && echo ui || echo cli)/${1#*/}"
}
same_programs_as_tests_built() {
  local dir=build/reproducible name file
  rm -rf "$dir" && mkdir -p "$dir" || return
  for name in "${programs[@]}"; do
    file=$(built_program "$name")
    unsigned_program "$archive" "$name" "$dir/${name//\//-}" || return
    echo "$(sha256sum "$file" | cut -d' ' -f1)  $file"
    cmp -s "$dir/${name//\//-}" "$file" || { echo "$name in the archive differs from $file"; return 1; }
  done
}
check "reproducible programs" build/reproducible.log same_programs_as_tests_built &&
  sed 's/^/   /' build/reproducible.log

# The notices name every library the link maps of the programs the tests
# built link in, with the installed packages' texts; one more library, with
# no notice known, fails the check.
notices_match_link_maps() {
  local dir=build/notices maps=() name
  rm -rf "$dir" && mkdir -p "$dir" || return
  for name in "${programs[@]}"; do maps+=("$(built_program "$name").map"); done
  python3 scripts/release-archive.py extract "$archive" THIRD-PARTY-NOTICES.txt "$dir/notices.txt" &&
    python3 scripts/third-party-notices.py check "$dir/notices.txt" "$version" "${maps[@]}" || return
  cp "${maps[0]}" "$dir/more.map" &&
    echo "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libquadmath.a(quadmath.o)" >>"$dir/more.map"
  if python3 scripts/third-party-notices.py check "$dir/notices.txt" "$version" "${maps[@]}" \
    "$dir/more.map" >"$dir/more.log" 2>&1; then
    echo "the notices check passed a map with a library that has no notice"
    return 1
  fi
  cat "$dir/more.log"
  grep -q "libquadmath.a .* no notice is known for it" "$dir/more.log"
}
check "third-party notices match the link maps" build/notices.log notices_match_link_maps &&
  sed 's/^/   /' build/notices.log | head -3

# Packing the same files again, with other file times, gives the same bytes;
# changing a program without its SHA256SUMS line is caught.
archive_is_reproducible_and_checked() {
  local again=build/release-again stamp
  rm -rf "$again" && mkdir -p "$again/check" && cp -r build/release/stage "$again/stage" || return
  find "$again/stage" -type f -exec touch -d '2001-02-03 04:05:06' {} +
  stamp=$(python3 -c 'import sys, zipfile, calendar
print(calendar.timegm(zipfile.ZipFile(sys.argv[1]).infolist()[0].date_time + (0, 0, -1)))' "$archive")
  python3 scripts/release-archive.py pack "$again/stage/Volmarin-$version" \
    "$again/check/Volmarin-$version-windows.zip" "$stamp" || return
  cmp "$archive" "$again/check/Volmarin-$version-windows.zip" || return
  python3 - "$archive" "$again/Volmarin-$version-windows.zip" "Volmarin-$version/x64/Volmarin.exe" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], "w") as dst:
    for info in src.infolist():
        data = src.read(info)
        if info.filename == sys.argv[3]:
            data = data[:-1] + bytes([data[-1] ^ 1])
        dst.writestr(info, data)
PY
  ! python3 scripts/release-archive.py verify "$again/Volmarin-$version-windows.zip" "$version" \
    LICENSE >"$again/verify.log" || { echo "a changed program passed the archive check"; return 1; }
  cat "$again/verify.log"
  grep -q "SHA256SUMS does not match" "$again/verify.log"
}
check "reproducible archive, changes caught" build/release-again.log archive_is_reproducible_and_checked

# Signed with a certificate made here: every program verifies, signing the
# same program again gives the same bytes, and without its signature each is
# the program the tests built.
signing=build/signing
signed_release() {
  rm -rf "$signing" && mkdir -p "$signing" || return
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$signing/key.pem" -out "$signing/cert.pem" \
    -days 2 -subj "/CN=Volmarin test signing" -addext extendedKeyUsage=codeSigning 2>&1 &&
    openssl rand -hex 16 >"$signing/password" &&
    openssl pkcs12 -export -inkey "$signing/key.pem" -in "$signing/cert.pem" -out "$signing/cert.p12" \
      -passout "file:$signing/password" || return
  VOLMARIN_SIGN_PKCS12=$signing/cert.p12 VOLMARIN_SIGN_PASSWORD_FILE=$signing/password \
    VOLMARIN_SIGN_CA_FILE=$signing/cert.pem bash scripts/release.sh
}
check "signed release archive" build/release-signed.log signed_release &&
  sed -n '/signed, verified/p' build/release-signed.log | sed 's/^/   /'
signatures_verify_and_repeat() {
  local name file epoch
  epoch=$(git log -1 --format=%ct)
  for name in "${programs[@]}"; do
    file=$signing/${name//\//-}
    python3 scripts/release-archive.py extract "$archive" "$name" "$file" &&
      osslsigncode verify -CAfile "$signing/cert.pem" -in "$file" >"$file.verify" 2>&1 ||
      { cat "$file.verify"; echo "$name: its signature does not verify"; return 1; }
    osslsigncode sign -pkcs12 "$signing/cert.p12" -readpass "$signing/password" -h sha256 \
      -n "Volmarin $version" -time "$epoch" -in "$(built_program "$name")" -out "$file.again" >/dev/null &&
      cmp "$file" "$file.again" || { echo "$name: signing it again gave other bytes"; return 1; }
    echo "$name: signature verified, signing again gives the same bytes"
  done
}
check "signed programs verify, signing is reproducible" build/signatures.log signatures_verify_and_repeat
check "signed release: contents and SHA256SUMS" build/release-signed-verify.log \
  python3 scripts/release-archive.py verify "$archive" "$version" LICENSE
check "signed release: programs without signatures as the tests built them" \
  build/reproducible-signed.log same_programs_as_tests_built

# The fuzz target builds and holds for a short while; scripts/fuzz.sh runs it longer.
check "fuzz" build/fuzz.log bash scripts/fuzz.sh 30 &&
  grep -o 'Done [0-9]* runs.*' build/fuzz.log | sed 's/^/   fuzz: /'

check "clang-format" build/format.log clang-format --dry-run --Werror $(git ls-files '*.cpp' '*.h')

echo "$passed passed, $failed failed"
((failed == 0))
