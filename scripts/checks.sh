# What the test scripts (scripts/test-*.sh) share, sourced by each from the
# repository's root: checks with their output in a log, a count of what
# passed and failed, and the closing "N passed, M failed".

export VOLMARIN_WARNINGS_AS_ERRORS=ON
mkdir -p build

passed=0
failed=0
record() {  # name, passed, failed
  echo "== $1: $2 passed, $3 failed"
  passed=$((passed + $2))
  failed=$((failed + $3))
}

# Runs one check with its output in a log, shown in part when it fails.
check() {  # name, log, command...
  local name=$1 log=$2
  shift 2
  if "$@" >"$log" 2>&1; then
    record "$name" 1 0
  else
    tail -30 "$log"
    record "$name" 0 1
    return 1
  fi
}

# Ends the script with its counts; it succeeds when nothing failed.
finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
  exit
}

build() {  # preset
  cmake --preset "$1" && cmake --build --preset "$1" -j"$(nproc)"
}

# Builds the presets whose programs a script checks, as scripts/test-presets.sh
# builds them (at once, when it has). That counts only when it fails: then
# there is nothing to check and the script ends.
needs_builds() {  # preset...
  local preset
  for preset; do
    if ! build "$preset" >"build/$preset-needed.log" 2>&1; then
      tail -30 "build/$preset-needed.log"
      record "$preset build" 0 1
      finish
    fi
  done
}

# The programs' version, as the 64-bit build gave it to them.
built_version() {
  cat build/windows-x64/version.txt
}

bash scripts/install-deps.sh || { echo "0 passed, 1 failed"; exit 1; }
