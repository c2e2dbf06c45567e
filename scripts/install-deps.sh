#!/bin/bash
# Installs whatever the build and the tests need that this machine lacks.
# Usage: scripts/install-deps.sh [build]   (build: only what scripts/release.sh needs)
set -euo pipefail

# osslsigncode signs the programs when a release is given a certificate.
build_packages=(cmake make git python3 g++-mingw-w64-x86-64 g++-mingw-w64-i686
                binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 osslsigncode)
# Wine's own fonts give its window frames their symbols (Marlett); openssl
# makes the test's signing certificate; tzdata and locales give the test its
# other time zone and language.
test_packages=(g++ clang libclang-rt-14-dev libgtest-dev googletest clang-format
               wine wine64 fonts-wine xvfb xauth openssl tzdata locales)
# Installed without what they recommend: xdotool drives the window and
# imagemagick takes its picture (scripts/run.sh, scripts/screenshot.sh).
lean_packages=(xdotool imagemagick)
packages=("${build_packages[@]}")
[[ ${1:-} == build ]] || packages+=("${test_packages[@]}" "${lean_packages[@]}")

missing=() lean_missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    if [[ " ${lean_packages[*]} " == *" $package "* ]]; then
      lean_missing+=("$package")
    else
      missing+=("$package")
    fi
  fi
done

if ((${#missing[@]} + ${#lean_missing[@]})); then
  echo "Installing: ${missing[*]} ${lean_missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # With what they recommend: Wine needs its fonts and X libraries for real windows.
  if ((${#missing[@]})); then apt-get install -y -qq "${missing[@]}" >/dev/null; fi
  if ((${#lean_missing[@]})); then
    apt-get install -y -qq --no-install-recommends "${lean_missing[@]}" >/dev/null
  fi
fi
