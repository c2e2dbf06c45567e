#!/bin/bash
# The version rule of cmake/Version.cmake on small changelogs, in a git
# checkout of their own and unpacked (below this checkout, which is not
# theirs): entries under "Unreleased" give the next minor version with the
# commit, none the newest release; a commit given to sources that are no
# checkout, else "unknown"; a project version that is not the newest release,
# or a commit that is no hash, stops the build.
# Usage: tests/release-check/version-rule.sh   (from the repository's root)
set -uo pipefail
rule=$PWD/cmake/Version.cmake
dir=$PWD/build/version-rule
rm -rf "$dir" && mkdir -p "$dir/checkout" "$dir/unpacked" || exit
git -C "$dir/checkout" init -q || exit
printf '%s\n' '@VOLMARIN_VERSION@ @VOLMARIN_VERSION_MAJOR@.@VOLMARIN_VERSION_MINOR@.@VOLMARIN_VERSION_PATCH@' \
  >"$dir/numbers.in"

released='## 1.1.0 — 2026-12-17\n\n- Released.\n\n## 1.0.0 — 2026-12-16\n\n- The first.\n'
given=0123456789abcdef0123456789abcdef01234567
failures=0
# where | changelog (printf format) | project version | VOLMARIN_COMMIT |
# version and its numbers, or the start of the error (<commit>: the commit's
# first ten digits)
while IFS='|' read -r where changelog project commit expected; do
  sources=$dir/$where
  printf "# Changelog\n\n$changelog" >"$sources/CHANGELOG.md"
  if [[ $where == checkout ]]; then
    git -C "$sources" add CHANGELOG.md &&
      git -C "$sources" -c user.name=Test -c user.email=test@example.invalid commit -q --allow-empty \
        -m "$changelog" || exit
    expected=${expected//<commit>/$(git -C "$sources" rev-parse HEAD | cut -c1-10)}
  else
    expected=${expected//<commit>/${given:0:10}}
  fi
  rm -f "$dir/version.txt" "$dir/numbers"
  cmake -DCHANGELOG="$sources/CHANGELOG.md" -DRELEASED="$project" -DSOURCE_DIR="$sources" \
    -DGIT_EXECUTABLE="$(command -v git)" -DVOLMARIN_COMMIT="$commit" -DVERSION_FILE="$dir/version.txt" \
    -DCONFIGURE_FILES="$dir/numbers.in|$dir/numbers" -P "$rule" >"$dir/out.log" 2>&1
  status=$?
  if ((status == 0)); then
    found="$(cat "$dir/numbers")"
    [[ $(cat "$dir/version.txt") == "${found%% *}" ]] || found="$found, version.txt $(cat "$dir/version.txt")"
  else
    found=$(tr -s ' \n' ' ' <"$dir/out.log")
  fi
  if [[ $expected == error:* ]]; then
    ((status != 0)) && [[ $found == *"${expected#error:}"* ]]
  else
    ((status == 0)) && [[ $found == "$expected" ]]
  fi
  outcome=$?
  case="$where, ${changelog//"$released"/<1.1.0, 1.0.0>}, project $project${commit:+, commit $commit}"
  if ((outcome == 0)); then
    echo "ok: $case: $found"
  else
    echo "FAILED: $case: expected $expected, found $found"
    failures=$((failures + 1))
  fi
done <<CASES
checkout|## Unreleased\n\n- A change.\n\n$released|1.1.0||1.2.0-dev.<commit> 1.2.0
checkout|## Unreleased\n\n$released|1.1.0||1.1.0 1.1.0
checkout|$released|1.1.0||1.1.0 1.1.0
checkout|## Unreleased\r\n\r\n- A change.\r\n\r\n## 2.9.4 — 2027-01-05\r\n|2.9.4||2.10.0-dev.<commit> 2.10.0
checkout|## Unreleased\n\n- Mine.\n\n## Unreleased\n\n$released|1.1.0||1.2.0-dev.<commit> 1.2.0
checkout|## Unreleased\n\n- A change.\n\n$released|1.1.0|$given|1.2.0-dev.<commit> 1.2.0
unpacked|## Unreleased\n\n- A change.\n\n$released|1.1.0||1.2.0-dev.unknown 1.2.0
unpacked|## Unreleased\n\n- A change.\n\n$released|1.1.0|$given|1.2.0-dev.<commit> 1.2.0
unpacked|$released|1.1.0|$given|1.1.0 1.1.0
unpacked|## Unreleased\n\n- A change.\n\n$released|1.1.0|0123456789|error:VOLMARIN_COMMIT is "0123456789", not a commit's whole hash
unpacked|## Unreleased\n\n- A change.\n\n$released|1.0.0||error:The newest release in
unpacked|## Unreleased\n\n- A change.\n|1.1.0||error:has no release heading
CASES
((failures == 0))
