#!/bin/bash
# Builds the release from a clean state: a fresh copy of the sources, built
# for 64- and 32-bit Windows in folders of its own, packed as
# Volmarin-<version>-windows.zip in FOLDER (everything below one folder
# Volmarin-<version>/, with LICENSE, README.txt, THIRD-PARTY-NOTICES.txt and
# SHA256SUMS), and Volmarin-<version>-windows.zip.sha256 beside it. The
# version is the one the build gives the programs (cmake/Version.cmake): the
# project's, or with entries under "Unreleased" in CHANGELOG.md a development
# version naming the commit. Time stamps come from the last commit (or
# SOURCE_DATE_EPOCH), so the same commit gives the same archive, byte for
# byte, in any time zone and locale.
#
# Signing (optional): with VOLMARIN_SIGN_PKCS12 (a PKCS#12 file with the
# certificate and its key) and VOLMARIN_SIGN_PASSWORD_FILE (a file holding
# its password), all four programs are signed with Authenticode by
# osslsigncode, with the release's time as the signing time, and with an
# RFC 3161 time stamp from VOLMARIN_SIGN_TIMESTAMP_URL when that is set. Each
# signature is verified (against VOLMARIN_SIGN_CA_FILE when set, else the
# system's certificates), and each program with its signature removed must
# be the program as built. Without a certificate the programs are unsigned.
#
# Usage: bash scripts/release.sh [FOLDER]
# FOLDER, below build/, is emptied first; without it, build/release.
set -euo pipefail
cd "$(dirname "$0")/.."

release=${1:-build/release}
release=${release%/}
# Emptied and filled here: only below build/, which git ignores.
if [[ $release != build/?* || /$release/ == */../* || /$release/ == */./* ]]; then
  echo "The release's folder must be a folder below build/, not $release." >&2
  exit 1
fi

bash scripts/install-deps.sh build

signing=${VOLMARIN_SIGN_PKCS12:+yes}
if [[ -n $signing ]]; then
  if [[ -z ${VOLMARIN_SIGN_PASSWORD_FILE:-} ]]; then
    echo "VOLMARIN_SIGN_PKCS12 is set: set VOLMARIN_SIGN_PASSWORD_FILE to the file with its password." >&2
    exit 1
  fi
  for file in "$VOLMARIN_SIGN_PKCS12" "$VOLMARIN_SIGN_PASSWORD_FILE"; do
    [[ -r $file ]] || { echo "Cannot read $file, given for signing." >&2; exit 1; }
  done
fi

rm -rf "$release"
mkdir -p "$release/source" "$release/unsigned" "$release/stage"

# The sources as they are here: tracked files and new ones git does not ignore.
if [[ -e .git ]]; then
  git rev-parse --is-inside-work-tree >/dev/null # says why when git refuses this checkout
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
      if [[ -e $file || -L $file ]]; then printf '%s\0' "$file"; fi
    done |
    xargs -0 cp -a --parents -t "$release/source"
  : "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"
  commit_hash=$(git rev-parse HEAD)
  commit=$commit_hash
  if [[ -n $(git status --porcelain) ]]; then
    echo "Note: the sources differ from the last commit; this release matches no commit." >&2
    commit="$commit, with changes not committed"
  fi
else
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$release/source"
  if [[ -z ${SOURCE_DATE_EPOCH:-} || ! ${VOLMARIN_COMMIT:-} =~ ^[0-9a-f]{40}$ ]]; then
    echo "Not a git checkout: set SOURCE_DATE_EPOCH to the release's time (seconds since 1970)" \
      "and VOLMARIN_COMMIT to the commit these sources are (40 hexadecimal digits)." >&2
    exit 1
  fi
  commit_hash=$VOLMARIN_COMMIT
  commit=$commit_hash
fi
export SOURCE_DATE_EPOCH

# The copy is no git checkout: its builds are told the commit.
for arch in x64 x86; do
  (cd "$release/source" &&
    cmake --preset "windows-$arch" -DVOLMARIN_BUILD_TESTS=OFF -DVOLMARIN_COMMIT="$commit_hash" >/dev/null &&
    cmake --build --preset "windows-$arch" -j"$(nproc)" --target Volmarin volmarin-cli >/dev/null)
done
built=$release/source/build
version=$(cat "$built/windows-x64/version.txt")
if [[ $(cat "$built/windows-x86/version.txt") != "$version" ]]; then
  echo "The 64-bit build's version is $version, the 32-bit one's $(cat "$built/windows-x86/version.txt")." >&2
  exit 1
fi

stage=$release/stage/Volmarin-$version
mkdir -p "$stage/x64" "$stage/x86"
programs=() maps=()
for arch in x64:x86_64 x86:i686; do
  for program in ui/Volmarin.exe:gui cli/volmarin-cli.exe:console; do
    file=$built/windows-${arch%%:*}/${program%%:*}
    bash scripts/check-image.sh "${arch#*:}-w64-mingw32-objdump" "$file" "${program#*:}" "$version"
    programs+=("$file")
    maps+=("$file.map")
    mkdir -p "$release/unsigned/${arch%%:*}"
    cp "$file" "$release/unsigned/${arch%%:*}/"
  done
done
bash scripts/check-image.sh --list x86_64-w64-mingw32-objdump "${programs[@]}"

for file in "$release"/unsigned/*/*.exe; do
  name=${file#"$release/unsigned/"}
  if [[ -z $signing ]]; then
    cp "$file" "$stage/$name"
    continue
  fi
  # The signing time is the release's, so signing the same program again
  # gives the same bytes; a time stamp from an authority differs each time.
  osslsigncode sign -pkcs12 "$VOLMARIN_SIGN_PKCS12" -readpass "$VOLMARIN_SIGN_PASSWORD_FILE" \
    -h sha256 -n "Volmarin $version" -time "$SOURCE_DATE_EPOCH" \
    ${VOLMARIN_SIGN_TIMESTAMP_URL:+-ts "$VOLMARIN_SIGN_TIMESTAMP_URL"} \
    -in "$file" -out "$stage/$name" >/dev/null
  osslsigncode verify ${VOLMARIN_SIGN_CA_FILE:+-CAfile "$VOLMARIN_SIGN_CA_FILE"} -in "$stage/$name" \
    >"$release/verify.log" 2>&1 || { cat "$release/verify.log" >&2; exit 1; }
  osslsigncode remove-signature -in "$stage/$name" -out "$release/stripped.exe" >/dev/null
  cmp -s "$release/stripped.exe" "$file" ||
    { echo "$name without its signature differs from the program as built." >&2; exit 1; }
  rm "$release/stripped.exe" "$release/verify.log"
  echo "$name: signed, verified; without its signature the program as built"
done

# Windows line ends, for Notepad on every Windows the programs run on.
sed 's/$/\r/' LICENSE >"$stage/LICENSE"
# The title's underline as long as the title with its version.
sed -e "s/@VERSION@/$version/g" -e "s/@COMMIT@/$commit/g" docs/windows-readme.txt |
  awk 'NR == 2 && /^=+$/ { $0 = title; gsub(/./, "=") } { title = $0; print $0 "\r" }' >"$stage/README.txt"
python3 scripts/third-party-notices.py write "$stage/THIRD-PARTY-NOTICES.txt" "$version" "${maps[@]}"

archive=Volmarin-$version-windows.zip
python3 scripts/release-archive.py pack "$stage" "$release/$archive" "$SOURCE_DATE_EPOCH"
python3 scripts/release-archive.py verify "$release/$archive" "$version" LICENSE
(cd "$release" && sha256sum "$archive" >"$archive.sha256" && cat "$archive.sha256")
sed 's/\r$//' "$stage/SHA256SUMS"
