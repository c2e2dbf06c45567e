#!/bin/bash
# Builds the release twice with scripts/release.sh and checks it: first
# unsigned into build/release, from a clean copy of the sources in other
# folders, later, with SOURCE_DATE_EPOCH set where the presets' builds had
# none, and in another time zone and language; then signed, with a
# certificate made here, into build/release-signed. Each archive holds the
# shipped files with a matching SHA256SUMS, and its programs, without their
# signatures, are the ones the windows-x64 and windows-x86 presets built
# (built here first when they are not). Ends with "N passed, M failed".
# Usage: scripts/test-release.sh
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/checks.sh

needs_builds windows-x64 windows-x86
version=$(built_version)
release=build/release
archive=$release/Volmarin-$version-windows.zip
signed_release=build/release-signed
signed_archive=$signed_release/Volmarin-$version-windows.zip
programs=(x64/Volmarin.exe x64/volmarin-cli.exe x86/Volmarin.exe x86/volmarin-cli.exe)

# In another time zone and language (a German locale made for it here).
in_another_place() {
  mkdir -p build/locale &&
    { [[ -d build/locale/de_DE.UTF-8 ]] || localedef -i de_DE -f UTF-8 build/locale/de_DE.UTF-8; } || return
  local place=(env TZ=Pacific/Chatham LOCPATH="$PWD/build/locale" LC_ALL=de_DE.UTF-8)
  # Thursday, 1 January 1970, 12:45 on the Chatham Islands: both took effect.
  [[ $("${place[@]}" date -d @0 '+%A %H:%M') == "Donnerstag 12:45" ]] ||
    { echo "the time zone or the locale did not take effect"; return 1; }
  "${place[@]}" "$@"
}
check "release archive (TZ=Pacific/Chatham, LC_ALL=de_DE.UTF-8)" build/release.log \
  in_another_place bash scripts/release.sh "$release" &&
  sed -n '/bytes, 8 files/p' build/release.log | sed 's/^/   /'
check "release contents and SHA256SUMS" build/release-verify.log \
  python3 scripts/release-archive.py verify "$archive" "$version" LICENSE
# The version rule on small changelogs; and on this commit the archive is
# named as the rule says (with entries under "Unreleased" a development
# version of this commit, else the newest release), and its console program
# and README.txt say the same version.
check "version rule" build/version-rule.log bash tests/release-check/version-rule.sh
one_version_everywhere() {
  local dir=build/one-version head reported
  head=$(git rev-parse HEAD) || return
  [[ -f $archive ]] || { echo "no archive $archive"; return 1; }
  if awk '/^## Unreleased/ { below = 1; next } /^## / { exit } below && NF { found = 1 }
          END { exit !found }' CHANGELOG.md; then
    [[ $version =~ ^[0-9]+\.[0-9]+\.0-dev\.${head:0:10}$ ]] ||
      { echo "CHANGELOG.md has entries under Unreleased, but the version is $version"; return 1; }
  else
    grep -q "^## $version " CHANGELOG.md ||
      { echo "CHANGELOG.md has no entries under Unreleased, but no release heading $version either"; return 1; }
  fi
  rm -rf "$dir" && mkdir -p "$dir" || return
  python3 scripts/release-archive.py extract "$archive" x64/volmarin-cli.exe "$dir/volmarin-cli.exe" &&
    python3 scripts/release-archive.py extract "$archive" README.txt "$dir/README.txt" || return
  reported=$(cmake/wine-run.sh "$PWD/$dir/volmarin-cli.exe" --version | tr -d '\r')
  echo "$(basename "$archive"): $reported; README.txt: $(head -1 "$dir/README.txt" | tr -d '\r')"
  [[ $reported == "volmarin-cli $version" ]] || { echo "--version says otherwise"; return 1; }
  [[ $(head -1 "$dir/README.txt") == "Volmarin $version for Windows"$'\r' ]] &&
    grep -qF "$head" "$dir/README.txt" ||
    { echo "README.txt names another version or not the commit $head"; return 1; }
}
check "one version: the archive's name, --version, README.txt" build/one-version.log \
  one_version_everywhere && sed 's/^/   /' build/one-version.log
published_checksum_matches() {
  (cd "$(dirname "$archive")" && sha256sum -c "$(basename "$archive").sha256")
}
check "published checksum beside the archive" build/release-sha256.log published_checksum_matches

# A program of an archive: without its signature, if it has one.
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
built_program() {  # name in the archive: the program the presets built
  echo "build/windows-${1%%/*}/$([[ $1 == */Volmarin.exe ]] && echo ui || echo cli)/${1#*/}"
}
same_programs_as_tests_built() {  # archive, folder for its programs
  local archive=$1 dir=$2 name file
  rm -rf "$dir" && mkdir -p "$dir" || return
  for name in "${programs[@]}"; do
    file=$(built_program "$name")
    unsigned_program "$archive" "$name" "$dir/${name//\//-}" || return
    echo "$(sha256sum "$file" | cut -d' ' -f1)  $file"
    cmp -s "$dir/${name//\//-}" "$file" || { echo "$name in the archive differs from $file"; return 1; }
  done
}
check "reproducible programs" build/reproducible.log \
  same_programs_as_tests_built "$archive" build/reproducible &&
  sed 's/^/   /' build/reproducible.log

# The notices name every library the link maps of the programs the presets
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
  rm -rf "$again" && mkdir -p "$again/check" && cp -r "$release/stage" "$again/stage" || return
  find "$again/stage" -type f -exec touch -d '2001-02-03 04:05:06' {} +
  stamp=$(python3 scripts/release-archive.py epoch "$archive") &&
    python3 scripts/release-archive.py pack "$again/stage/Volmarin-$version" \
      "$again/check/Volmarin-$version-windows.zip" "$stamp" || return
  cmp "$archive" "$again/check/Volmarin-$version-windows.zip" || return
  python3 tests/release-check/change-one-byte.py "$archive" "$again/Volmarin-$version-windows.zip" \
    "Volmarin-$version/x64/Volmarin.exe" || return
  ! python3 scripts/release-archive.py verify "$again/Volmarin-$version-windows.zip" "$version" \
    LICENSE >"$again/verify.log" || { echo "a changed program passed the archive check"; return 1; }
  cat "$again/verify.log"
  grep -q "SHA256SUMS does not match" "$again/verify.log"
}
check "reproducible archive, changes caught" build/release-again.log archive_is_reproducible_and_checked

# Signed with a certificate made here: every program verifies, signing the
# same program again gives the same bytes, and without its signature each is
# the program the presets built.
signing=build/signing
signed_release() {
  rm -rf "$signing" && mkdir -p "$signing" || return
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$signing/key.pem" -out "$signing/cert.pem" \
    -days 2 -subj "/CN=Volmarin test signing" -addext extendedKeyUsage=codeSigning 2>&1 &&
    openssl rand -hex 16 >"$signing/password" &&
    openssl pkcs12 -export -inkey "$signing/key.pem" -in "$signing/cert.pem" -out "$signing/cert.p12" \
      -passout "file:$signing/password" || return
  VOLMARIN_SIGN_PKCS12=$signing/cert.p12 VOLMARIN_SIGN_PASSWORD_FILE=$signing/password \
    VOLMARIN_SIGN_CA_FILE=$signing/cert.pem bash scripts/release.sh "$signed_release"
}
check "signed release archive" build/release-signed.log signed_release &&
  sed -n '/signed, verified/p' build/release-signed.log | sed 's/^/   /'
signatures_verify_and_repeat() {
  local name file epoch
  epoch=$(git log -1 --format=%ct)
  for name in "${programs[@]}"; do
    file=$signing/${name//\//-}
    python3 scripts/release-archive.py extract "$signed_archive" "$name" "$file" &&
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
  python3 scripts/release-archive.py verify "$signed_archive" "$version" LICENSE
check "signed release: programs without signatures as the tests built them" \
  build/reproducible-signed.log same_programs_as_tests_built "$signed_archive" build/reproducible-signed
finish
