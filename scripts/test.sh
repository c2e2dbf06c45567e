#!/bin/bash
# Builds everything with warnings as errors and runs every check, one script
# per job, each of which also runs alone and ends with its own
# "N passed, M failed":
#   scripts/test-presets.sh  the presets' builds and tests (natively, under
#                            the sanitizers, under Wine; 32-bit built only)
#   scripts/test-images.sh   the four shipped images and the import list
#   scripts/test-release.sh  the release, unsigned and signed, built again
#                            and verified
#   scripts/test-fuzz.sh     a short run of the fuzz targets
#   scripts/test-format.sh   the formatting
# Ends with the total, "N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || { echo "0 passed, 1 failed"; exit 1; }
mkdir -p build

passed=0
failed=0
for job in presets images release fuzz format; do
  echo "=== scripts/test-$job.sh"
  bash "scripts/test-$job.sh" | tee "build/test-$job.out"
  status=${PIPESTATUS[0]}
  counts=$(tail -1 "build/test-$job.out" | sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p')
  # A script that ended without its counts, or failed with none counted,
  # counts as one failure.
  read -r ok bad <<<"${counts:-0 1}"
  if ((status != 0 && bad == 0)); then bad=1; fi
  passed=$((passed + ok))
  failed=$((failed + bad))
done

echo "$passed passed, $failed failed"
((failed == 0))
