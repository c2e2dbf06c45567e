#!/bin/bash
# Installs whatever the build and the tests need that this machine lacks.
# Usage: scripts/install-deps.sh [build]   (build: only what scripts/release.sh needs)
set -euo pipefail

build_packages=(cmake make git python3 g++-mingw-w64-x86-64 g++-mingw-w64-i686
                binutils-mingw-w64-x86-64 binutils-mingw-w64-i686)
# Wine's own fonts give its window frames their symbols (Marlett).
test_packages=(g++ clang libclang-rt-14-dev libgtest-dev googletest clang-format
               wine wine64 fonts-wine xvfb xauth)
packages=("${build_packages[@]}")
[[ ${1:-} == build ]] || packages+=("${test_packages[@]}")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # With what they recommend: Wine needs its fonts and X libraries for real windows.
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
