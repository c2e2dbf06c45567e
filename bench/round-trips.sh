#!/bin/bash
# Counts the round trips to wineserver per key of Volmarin's pass with its
# backup against reg export and RegDeleteTreeW, and of the console program
# (its own thread, and that of the benchmark reading its pipe) against reg
# delete /f. volmarin_pass_bench trips
# runs each contender once on a tree of each size, between two marks, under
# a wineserver that writes every request to a trace (bench/traced-wineserver.sh);
# only the contender's own threads are counted (the benchmark's, the thread
# the window's pass runs on, or reg.exe's first), as other Wine processes
# make requests of their own. Per key is the
# difference between the largest and the smallest tree over the difference
# in keys, so that fixed costs such as reg.exe's start-up cancel.
# Prints Markdown tables. Usage: bench/round-trips.sh [--sizes=N,N,...]
# With --restore, the same for volmarin-cli restore (with and without its
# backup) against reg import, on a tree of volmarin_restore_bench
# (--tree=sites, the default, flat or three-level, after --restore).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench-x64
# Configured as bench/run.sh configures it, unless it already is.
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DVOLMARIN_BUILD_TESTS=OFF -DVOLMARIN_WARNINGS_AS_ERRORS=ON >/dev/null
fi
source "$build/bench/targets.sh"
if [[ ${1:-} == --restore ]]; then
  cmake --build "$build" -j"$(nproc)" --target volmarin_restore_bench volmarin-cli >/dev/null
  cli=$(realpath "$cli_program")
  contender=("$restore_bench_program" "Z:${cli//\//\\}" trips "${@:2}")
else
  cmake --build "$build" -j"$(nproc)" --target volmarin_pass_bench volmarin-cli >/dev/null
  contender=("$pass_bench_program" trips "$cli_program" "$@")
fi

trace=$(mktemp)
output=$(mktemp)
trap 'rm -f "$trace" "$output"' EXIT
if ! VOLMARIN_WINE_SETUP="$PWD/bench/traced-wineserver.sh" VOLMARIN_WINE_TRACE="$trace" \
  xvfb-run -a cmake/wine-run.sh "${contender[@]}" >"$output" 2>&1; then
  cat "$output" >&2
  exit 1
fi

python3 - "$trace" <<'PY'
import re
import sys

# The requests that reach the registry; close_handle closes keys (and files).
REGISTRY = {
    "create_key", "open_key", "enum_key", "enum_key_value", "get_key_value",
    "set_key_value", "delete_key", "delete_key_value", "flush_key", "rename_key",
    "load_registry", "unload_registry", "save_registry", "set_registry_notification",
    "close_handle",
}
# "0024: open_key( ... )" is a request; its reply is "0024: open_key() = ...".
request = re.compile(r"^([0-9a-f]+): ([a-z_0-9]+)\( ")
marker = re.compile(r'Volmarin trip marker\\\\([^"]*)"')

counts = {}   # (contender, shape) -> {keys: {request name: count}}
order = []    # (contender, shape) as first seen
current = None
with open(sys.argv[1], errors="replace") as trace:
    for line in trace:
        found = request.match(line)
        if not found:
            continue
        thread, name = found.groups()
        mark = marker.search(line) if name == "open_key" else None
        if mark:
            fields = mark.group(1).split("|")
            if fields[0] == "begin":
                current = {}
            elif fields[0] in ("also", "end") and current is not None:
                contender, shape, keys, counted = fields[1], fields[2], int(fields[3]), fields[4]
                if (contender, shape) not in counts:
                    counts[(contender, shape)] = {}
                    order.append((contender, shape))
                # A contender may use more than one thread, named with commas.
                total = {}
                for thread in counted.split(","):
                    for asked, number in current.get(thread, {}).items():
                        total[asked] = total.get(asked, 0) + number
                counts[(contender, shape)][keys] = total
                if fields[0] == "end":
                    current = None
            continue
        if current is not None:
            by_name = current.setdefault(thread, {})
            by_name[name] = by_name.get(name, 0) + 1

if not order:
    sys.exit("round-trips.sh: no marked stretches in the trace")

def per_key(by_keys):
    """Requests per key by name, from the smallest and the largest tree."""
    small, large = min(by_keys), max(by_keys)
    if small == large:
        sys.exit("round-trips.sh: two tree sizes are needed")
    names = set(by_keys[small]) | set(by_keys[large])
    return {n: (by_keys[large].get(n, 0) - by_keys[small].get(n, 0)) / (large - small)
            for n in names}

rows = []
for shape in dict.fromkeys(shape for _, shape in order):
    mine = [(c, shape, per_key(counts[(c, s)])) for c, s in order if s == shape]
    # The system's own backup and removal, together.
    parts = [by_name for c, _, by_name in mine if c in ("reg export", "RegDeleteTreeW")]
    if len(parts) == 2:
        names = set(parts[0]) | set(parts[1])
        mine.append(("reg export + RegDeleteTreeW", shape,
                     {n: parts[0].get(n, 0) + parts[1].get(n, 0) for n in names}))
    rows += mine

def registry(by_name):
    return sum(v for n, v in by_name.items() if n in REGISTRY)

system = {shape: registry(by_name) for c, shape, by_name in rows
          if c == "reg export + RegDeleteTreeW"}
trees = {}
for (contender, shape), by_keys in counts.items():
    trees.setdefault(shape, (min(by_keys), max(by_keys)))
print("Round trips to wineserver per key: the requests (not the replies) of the contender's own "
      "thread between its marks in wineserver's trace, on the largest tree less the smallest, "
      "over the difference in keys (%s). Registry requests are the key requests and "
      "close_handle.\n" % "; ".join("%s: %d and %d keys" % (shape, small, large)
                                    for shape, (small, large) in trees.items()))
print("| Contender | Tree | Registry requests per key | All requests per key | "
      "Registry / (export + delete) |")
print("| --- | --- | ---: | ---: | ---: |")
for contender, shape, by_name in rows:
    ratio = "%.2f" % (registry(by_name) / system[shape]) if system.get(shape) else ""
    print("| %s | %s | %.1f | %.1f | %s |"
          % (contender, shape, registry(by_name), sum(by_name.values()), ratio))

kinds = sorted({n for _, _, by_name in rows for n, v in by_name.items()
                if n in REGISTRY and abs(v) >= 0.05})
print("\nRegistry requests per key by kind, and all others:\n")
print("| Contender | Tree | " + " | ".join(kinds) + " | others |")
print("| --- | --- |" + " ---: |" * (len(kinds) + 1))
for contender, shape, by_name in rows:
    others = sum(v for n, v in by_name.items() if n not in REGISTRY)
    print("| %s | %s | " % (contender, shape)
          + " | ".join("%.1f" % by_name.get(n, 0) for n in kinds) + " | %.1f |" % others)

# What the others are: a pipe's writes and reads, waits.
rows = [(c, s, b) for c, s, b in rows
        if any(n not in REGISTRY and abs(v) >= 0.05 for n, v in b.items())]
kinds = sorted({n for _, _, by_name in rows for n, v in by_name.items()
                if n not in REGISTRY and abs(v) >= 0.05})
if rows:
    print("\nThe other requests per key by kind, for the contenders that make any:\n")
    print("| Contender | Tree | " + " | ".join(kinds) + " |")
    print("| --- | --- |" + " ---: |" * len(kinds))
    for contender, shape, by_name in rows:
        print("| %s | %s | " % (contender, shape)
              + " | ".join("%.1f" % by_name.get(n, 0) for n in kinds) + " |")
PY
