#!/bin/bash
# The fuzz targets build and hold for a short while (default 30 seconds in
# all); scripts/fuzz.sh runs them for longer. Ends with "N passed, M failed".
# Usage: scripts/test-fuzz.sh [SECONDS]
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/checks.sh

check "fuzz" build/fuzz.log bash scripts/fuzz.sh "${1:-30}" &&
  grep -o 'Done [0-9]* runs.*' build/fuzz.log | sed 's/^/   fuzz: /'
finish
