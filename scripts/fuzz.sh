#!/bin/bash
# Runs the fuzz targets for as long as asked in all (default 60 seconds): the
# clean-up's for two thirds of it, the backup reader's for the rest.
# Usage: scripts/fuzz.sh [SECONDS] [extra libFuzzer options]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" >/dev/null
mkdir -p build/fuzz/corpus build/fuzz/reader-corpus
# What the fuzzers find (crashes, slow inputs) goes to build/fuzz/, not the working tree.
build/fuzz/tests/fuzz/volmarin_cleanup_fuzzer -max_total_time="$((seconds - seconds / 3))" \
  -max_len=4096 -rss_limit_mb=4096 -artifact_prefix=build/fuzz/ "$@" build/fuzz/corpus
build/fuzz/tests/fuzz/volmarin_backup_reader_fuzzer -max_total_time="$((seconds / 3))" \
  -max_len=4096 -rss_limit_mb=4096 -artifact_prefix=build/fuzz/ -dict=tests/fuzz/backup_reader.dict \
  "$@" build/fuzz/reader-corpus
