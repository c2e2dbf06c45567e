#!/bin/bash
# Installs whatever the build and the tests need that this machine lacks.
set -euo pipefail

packages=(cmake make g++ clang libclang-rt-14-dev libgtest-dev googletest clang-format
          g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64
          wine wine64 xvfb xauth)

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
