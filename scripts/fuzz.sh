#!/bin/bash
# Runs the clean-up fuzz target for as long as asked (default 60 seconds).
# Usage: scripts/fuzz.sh [SECONDS] [extra libFuzzer options]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" >/dev/null
mkdir -p build/fuzz/corpus
build/fuzz/tests/fuzz/volmarin_cleanup_fuzzer -max_total_time="$seconds" -max_len=4096 \
  -rss_limit_mb=4096 "$@" build/fuzz/corpus
