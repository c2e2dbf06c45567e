#!/bin/bash
# Builds the 64-bit program and runs it under Wine on a sample Ombrelith
# settings tree, in a throwaway prefix: nothing of yours is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset windows-x64 >/dev/null
cmake --build --preset windows-x64 -j"$(nproc)" --target volmarin_sample_pass >/dev/null

export VOLMARIN_WINE_SETUP="$PWD/scripts/seed-sample.sh"
cmake/wine-run.sh build/windows-x64/tools/volmarin_sample_pass.exe
