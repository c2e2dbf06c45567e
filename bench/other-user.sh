#!/bin/bash
# Measures an administrator's clean-up of another user's Sites tree: the
# wall time of `volmarin-cli clean sites --user SID`, backup included (each
# build's default folder), for two builds of volmarin-cli.exe, alternately,
# in one throwaway Wine prefix; each run gets a fresh tree of KEYS keys
# below HKEY_USERS\SID\Software\Kavrent Apps\Ombrelith\Sites, imported
# with reg.exe (untimed). The wall time includes Wine's start of the
# program. Prints each run, the medians and B/A.
# Usage: bench/other-user.sh A-CLI.exe B-CLI.exe [RUNS [KEYS]]
# (for example A built from the last release, B from this tree).
set -euo pipefail
shopt -s inherit_errexit

if [[ $# -lt 2 ]]; then
  echo "usage: $0 A-CLI.exe B-CLI.exe [RUNS [KEYS]]" >&2
  exit 2
fi
old_cli=$(realpath "$1")
new_cli=$(realpath "$2")
runs=${3:-5}
keys=${4:-5000}
cd "$(dirname "$0")/.."

build=build/bench-x64
# The build bench/run.sh makes; configured here only if it is not there yet.
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DVOLMARIN_BUILD_TESTS=OFF -DVOLMARIN_WARNINGS_AS_ERRORS=ON >/dev/null
fi
cmake --build "$build" --target volmarin_load_user_hive >/dev/null
source "$build/bench/targets.sh"
sid=S-1-5-21-1-2-3-1002

source cmake/wine-prefix.sh
# The loaded hive lives as long as the server does: it stays up between runs.
wineserver -p
"$wine_loader" wineboot -i >/dev/null 2>&1
"$wine_loader" "$load_user_hive_program" "$sid" 'C:\users\volmarin-other'

sites="HKEY_USERS\\$sid\\Software\\Kavrent Apps\\Ombrelith\\Sites"
seed="$prefix/drive_c/seed.reg"
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  for ((i = 0; i < keys - 1; i++)); do
    printf '[%s\\site%05d]\r\n"Port"=dword:%08x\r\n\r\n' "$sites" "$i" "$i"
  done
  printf '[%s]\r\n"Port"=dword:00000001\r\n\r\n' "$sites"
} | iconv -f UTF-8 -t UTF-16 >"$seed"  # UTF-16 with its byte order mark

backups=("$prefix/drive_c/users/volmarin-other/Documents" "$prefix/drive_c/ProgramData/Volmarin Backups")

# One timed run of $1; prints seconds.
timed_run() {
  "$wine_loader" reg import 'C:\seed.reg' >/dev/null 2>&1
  for folder in "${backups[@]}"; do [[ -d $folder ]] && find "$folder" -type f -delete; done
  local start end output
  start=$(date +%s.%N)
  output=$("$wine_loader" "$1" clean sites --user "$sid" 2>&1)
  end=$(date +%s.%N)
  local deleted
  deleted=$(grep -c '^Deleted: ' <<<"$output" || true)
  if [[ $deleted -ne $keys ]] || ! grep -q '^Backup: ' <<<"$output"; then
    echo "run of $1 deleted $deleted keys, not $keys, or wrote no backup:" >&2
    head -20 <<<"$output" >&2
    exit 1
  fi
  if "$wine_loader" reg query "$sites" >/dev/null 2>&1; then
    echo "the tree is still there after $1" >&2
    exit 1
  fi
  [[ ${show_backup:-} ]] && grep '^Backup: ' <<<"$output" >&2
  awk -v start="$start" -v end="$end" 'BEGIN {printf "%.3f\n", end - start}'
}

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# One untimed run of each first.
show_backup=1 timed_run "$old_cli" >/dev/null
show_backup=1 timed_run "$new_cli" >/dev/null
old_times=() new_times=()
for ((run = 1; run <= runs; run++)); do
  old_times+=("$(timed_run "$old_cli")")
  new_times+=("$(timed_run "$new_cli")")
  echo "run $run: A ${old_times[-1]} s, B ${new_times[-1]} s"
done
old_median=$(printf '%s\n' "${old_times[@]}" | median)
new_median=$(printf '%s\n' "${new_times[@]}" | median)
ratios=()
for ((run = 0; run < runs; run++)); do
  ratios+=("$(awk -v a="${old_times[run]}" -v b="${new_times[run]}" 'BEGIN {printf "%.4f\n", b / a}')")
done
ratio_median=$(printf '%s\n' "${ratios[@]}" | median)
# The run-by-run ratio is the steadier one on a machine whose load drifts.
awk -v a="$old_median" -v b="$new_median" -v r="$ratio_median" \
  'BEGIN {printf "median A %.3f s, B %.3f s, B/A %.3f; median of run-by-run B/A %.3f\n", a, b, b / a, r}'
