#!/bin/bash
# Checks a built program as it ships: it imports only functions of Windows'
# own DLLs that scripts/windows-imports.txt lists (so it starts on every
# Windows from Vista on), is marked for Vista, has ASLR and DEP, no time
# stamp, the right subsystem, the project's version and license in its
# resources and manifest, and is at most 512 KB.
# Usage: scripts/check-image.sh OBJDUMP PROGRAM gui|console VERSION
set -euo pipefail
objdump=$1
program=$2
kind=$3
version=$4
imports_list=$(dirname "$0")/windows-imports.txt
minimum_windows=6.0 # Vista; the build sets the same with its link options
copyright="Copyright (c) The Volmarin authors. MIT License."
vista_guid="{e2011457-1546-43c5-a5fe-008deee3d3f0}"
status=0
fail() {
  echo "$program: $*"
  status=1
}

headers=$("$objdump" -p "$program")
header() { sed -n "s|^$1[[:space:]]*||p" <<<"$headers" | head -1; }

# DLL and function of every import; "<none>" marks an import by ordinal.
imports=$(awk '/^\tDLL Name: / { dll = toupper($3); next }
               /^\tvma:/ { next }
               /^$/ { dll = "" }
               dll != "" && /^\t[0-9a-f]+\t/ { print dll, $NF }' <<<"$headers")
[[ -n $imports ]] || fail "no imports found; is this a Windows program?"
# The list's lines: DLL, function, the oldest Windows (XP or Vista) with it.
allowed=$(sed 's/#.*//' "$imports_list" | awk 'NF { print toupper($1), $2, $3 }')
while read -r dll function since; do
  [[ $since == XP || $since == Vista ]] ||
    fail "scripts/windows-imports.txt lists $dll $function as '$since': only functions that Windows Vista exports (XP or Vista) may be imported; load a later one at run time with GetProcAddress"
done <<<"$allowed"
allowed_names=$(cut -d' ' -f1,2 <<<"$allowed")
while read -r dll function; do
  if [[ $function == "<none>" ]]; then
    fail "imports a function of $dll by ordinal; import it by name"
  elif ! grep -qxF "$dll $function" <<<"$allowed_names"; then
    fail "imports $dll $function, which scripts/windows-imports.txt does not list." \
      "If Windows Vista exports it (Microsoft's page for it: \"Minimum supported client\")," \
      "add a line for it there; if it is newer, load it at run time with GetProcAddress instead."
  fi
done <<<"$imports"

characteristics=$((16#$(header DllCharacteristics)))
((characteristics & 0x40)) || fail "lacks ASLR (dynamic base)"
((characteristics & 0x100)) || fail "lacks DEP (NX compatible)"
if [[ $(header Magic) == 020b* ]]; then
  ((characteristics & 0x20)) || fail "lacks high-entropy ASLR"
fi
for field in OSystem:"operating system" Subsystem:subsystem; do
  found="$(header "Major${field%%:*}Version").$(header "Minor${field%%:*}Version")"
  [[ $found == "$minimum_windows" ]] || fail "${field#*:} version is $found, not $minimum_windows (Vista)"
done
case $kind in
  gui) expected_subsystem="(Windows GUI)" ;;
  console) expected_subsystem="(Windows CUI)" ;;
  *) fail "unknown kind '$kind': gui or console" ;;
esac
[[ $(header Subsystem) == *"${expected_subsystem:-?}" ]] ||
  fail "subsystem is '$(header Subsystem)', not $expected_subsystem"
# objdump shows a zero time stamp as the epoch.
[[ $(header Time/Date) == "Thu Jan  1 00:00:00 1970" ]] ||
  fail "has a time stamp ($(header Time/Date)): it must be built with --no-insert-timestamp"

# The version resource's texts are UTF-16; the manifest is UTF-8.
strings_tool=${objdump%objdump}strings
resource_texts=$("$strings_tool" -a -el "$program")
grep -qxF "$copyright" <<<"$resource_texts" || fail "lacks the LegalCopyright \"$copyright\""
grep -A1 -xF ProductVersion <<<"$resource_texts" | grep -qxF "$version" ||
  fail "its ProductVersion is not $version"
manifest=$("$strings_tool" -a "$program" | sed -n '/<assembly /,/<\/assembly>/p')
grep -qF "version=\"$version.0\"" <<<"$manifest" || fail "its manifest's version is not $version.0"
grep -qF "$vista_guid" <<<"$manifest" || fail "its manifest does not list Windows Vista as supported"

size=$(stat -c %s "$program")
((size <= 524288)) || fail "is $size bytes, over 512 KB"
((status == 0)) &&
  echo "$(basename "$program"): $size bytes, $(wc -l <<<"$imports") listed imports of system DLLs," \
    "Vista, ASLR and DEP, no time stamp, version $version"
exit "$status"
