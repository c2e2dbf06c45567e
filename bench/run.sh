#!/bin/bash
# Builds the benchmark and runs each of its modes under Wine in a throwaway
# prefix; the window modes get a virtual display. Prints Markdown tables.
# Arguments go to the key tree, window pass, backup and console benchmarks
# (for example --quick).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=build/bench-x64
cmake -S . -B "$build" --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DVOLMARIN_BUILD_TESTS=OFF -DVOLMARIN_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target volmarin_bench volmarin_pass_bench \
  volmarin_small_cleanup_bench volmarin_restore_bench volmarin_backup_memory_bench \
  volmarin_bare_window volmarin_themed_bare_window volmarin_hello_world Volmarin volmarin-cli \
  volmarin_cli_buffered >/dev/null
# Sets bench_program, pass_bench_program, small_cleanup_program,
# restore_bench_program, backup_memory_program, bare_program,
# themed_bare_program, hello_program, volmarin_program, cli_program and
# cli_buffered_program.
source "$build/bench/targets.sh"

# Wine sees the whole file system as drive Z:.
windows_path() {
  local path
  path=$(realpath "$1")
  echo "Z:${path//\//\\}"
}

started=$SECONDS
echo "Wine: $(/usr/lib/wine/wine64 --version 2>/dev/null || wine --version), $(nproc) cores"
echo
echo "## Key tree removal"
echo
cmake/wine-run.sh "$bench_program" keytree "$@"
echo
echo "## Whole pass through the window"
echo
xvfb-run -a cmake/wine-run.sh "$pass_bench_program" "$@"
echo
echo "## Where a small clean-up's time goes"
echo
cmake/wine-run.sh "$small_cleanup_program"
echo
echo "## Round trips to wineserver"
echo
bash bench/round-trips.sh
echo
echo "## Writing the backup"
echo
cmake/wine-run.sh "$bench_program" backup "$@"
echo
echo "## The backup's peak memory"
echo
cmake/wine-run.sh "$backup_memory_program"
echo
echo "## The console program"
echo
cmake/wine-run.sh "$bench_program" cli "$(windows_path "$cli_program")" \
  "$(windows_path "$cli_buffered_program")" "$@"
echo
echo "## Restoring a backup"
echo
quick=()
[[ " $* " == *" --quick "* ]] && quick=(--quick)
cmake/wine-run.sh "$restore_bench_program" "$(windows_path "$cli_program")" "${quick[@]}"
echo
echo "## Start-up"
echo
xvfb-run -a cmake/wine-run.sh "$bench_program" startup "$(windows_path "$volmarin_program")" \
  "$(windows_path "$bare_program")" "$(windows_path "$themed_bare_program")" \
  "$(windows_path "$cli_program")" "$(windows_path "$hello_program")"
echo
echo "## Program size"
echo
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
echo "| Program | Size as built (bytes) | Stripped (bytes) |"
echo "| --- | ---: | ---: |"
for program in "$volmarin_program" "$bare_program"; do
  x86_64-w64-mingw32-strip -o "$stripped" "$program"
  echo "| $(basename "$program") | $(stat -c %s "$program") | $(stat -c %s "$stripped") |"
done
echo
echo "Total time: $((SECONDS - started)) s"
