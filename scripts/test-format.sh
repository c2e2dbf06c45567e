#!/bin/bash
# Every C++ source and header git tracks is formatted as .clang-format says.
# Ends with "N passed, M failed".
# Usage: scripts/test-format.sh
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/checks.sh

check "clang-format" build/format.log clang-format --dry-run --Werror $(git ls-files '*.cpp' '*.h')
finish
