#!/bin/bash
# Builds the release from a clean state: a fresh copy of the sources, built
# for 64- and 32-bit Windows in folders of its own, packed as
# build/release/Volmarin-<version>-windows.zip with LICENSE, README.txt and
# SHA256SUMS. Time stamps come from the last commit (or SOURCE_DATE_EPOCH),
# so the same commit gives the same archive, byte for byte.
# Usage: bash scripts/release.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build

release=build/release
rm -rf "$release"
mkdir -p "$release/source" "$release/stage/x64" "$release/stage/x86"

# The sources as they are here: tracked files and new ones git does not ignore.
if [[ -e .git ]]; then
  git rev-parse --is-inside-work-tree >/dev/null # says why when git refuses this checkout
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
      if [[ -e $file || -L $file ]]; then printf '%s\0' "$file"; fi
    done |
    xargs -0 cp -a --parents -t "$release/source"
  : "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"
  if [[ -n $(git status --porcelain) ]]; then
    echo "Note: the sources differ from the last commit; this release matches no commit." >&2
  fi
else
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$release/source"
  if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
    echo "Not a git checkout: set SOURCE_DATE_EPOCH to the release's time (seconds since 1970)." >&2
    exit 1
  fi
fi
export SOURCE_DATE_EPOCH

for arch in x64 x86; do
  (cd "$release/source" &&
    cmake --preset "windows-$arch" -DVOLMARIN_BUILD_TESTS=OFF >/dev/null &&
    cmake --build --preset "windows-$arch" -j"$(nproc)" --target Volmarin volmarin-cli >/dev/null)
done
built=$release/source/build
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$built/windows-x64/CMakeCache.txt")
if ! grep -q "^## $version " CHANGELOG.md; then
  echo "CHANGELOG.md has no entry for $version: add one before releasing it." >&2
  exit 1
fi

for arch in x64:x86_64 x86:i686; do
  for program in ui/Volmarin.exe:gui cli/volmarin-cli.exe:console; do
    file=$built/windows-${arch%%:*}/${program%%:*}
    bash scripts/check-image.sh "${arch#*:}-w64-mingw32-objdump" "$file" "${program#*:}" "$version"
    cp "$file" "$release/stage/${arch%%:*}/"
  done
done
# Windows line ends, for Notepad on every Windows the programs run on.
sed 's/$/\r/' LICENSE >"$release/stage/LICENSE"
sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' docs/windows-readme.txt >"$release/stage/README.txt"

archive=$release/Volmarin-$version-windows.zip
python3 scripts/release-archive.py pack "$release/stage" "$archive" "$SOURCE_DATE_EPOCH"
python3 scripts/release-archive.py verify "$archive" "$version" LICENSE
sed 's/\r$//' "$release/stage/SHA256SUMS"
