#!/bin/bash
# Checks a built program as it ships: it imports only functions of Windows'
# own DLLs that scripts/windows-imports.txt lists (so it starts on every
# Windows from Vista on), is marked for Vista, has ASLR, DEP and a large
# address space, marks SEH as its code uses it, has a stack protector with
# the project's own guard, seeded first, and every object of the project
# compiled with it and _FORTIFY_SOURCE=2, no time stamp, the right subsystem,
# the given version (the build's) and the license in its resources and
# manifest, and is at most 512 KB.
# It reads the link map PROGRAM.map the build writes beside the program, and
# the compile commands (compile_commands.json) of the nearest folder above it.
# Usage: scripts/check-image.sh OBJDUMP PROGRAM gui|console VERSION
#        scripts/check-image.sh --list OBJDUMP PROGRAM...
# The second form checks the list itself against all the programs: every
# function it lists must be imported by one of them, and none of those they
# load at run time may be listed.
set -euo pipefail
# The tools' output as parsed here, in any locale.
export LC_ALL=C
imports_list=$(dirname "$0")/windows-imports.txt
status=0
fail() {
  echo "$program: $*"
  status=1
}
# DLL and function of every import in objdump -p's text; "<none>" marks an
# import by ordinal.
imports_in() {
  awk '/^\tDLL Name: / { dll = toupper($3); next }
       /^\tvma:/ { next }
       /^$/ { dll = "" }
       dll != "" && /^\t[0-9a-f]+\t/ { print dll, $NF }' <<<"$1"
}
# The list's lines: DLL, function, the oldest Windows (XP or Vista) with it.
allowed=$(sed 's/#.*//' "$imports_list" | awk 'NF { print toupper($1), $2, $3 }')
allowed_names=$(cut -d' ' -f1,2 <<<"$allowed")

if [[ $1 == --list ]]; then
  objdump=$2
  shift 2
  program=scripts/windows-imports.txt
  imported=$(for file in "$@"; do imports_in "$("$objdump" -p "$file")"; done | sort -u)
  # A function loaded at run time is named in the program as text.
  texts=$(for file in "$@"; do "${objdump%objdump}strings" -a "$file"; done | sort -u)
  while read -r dll function; do
    grep -qxF "$dll $function" <<<"$imported" && continue
    if grep -qxF "$function" <<<"$texts"; then
      fail "lists $dll $function, which the programs load at run time (GetProcAddress) instead of importing it: remove its line"
    else
      fail "lists $dll $function, which none of the $# programs imports: remove its line"
    fi
  done <<<"$allowed_names"
  ((status == 0)) && echo "$program: each of its $(wc -l <<<"$allowed_names") functions is imported by one of $#" \
    "programs, none is loaded at run time"
  exit "$status"
fi

objdump=$1
program=$2
kind=$3
version=$4
minimum_windows=6.0 # Vista; the build sets the same with its link options
copyright="Copyright (c) The Volmarin authors. MIT License."
vista_guid="{e2011457-1546-43c5-a5fe-008deee3d3f0}"

headers=$("$objdump" -p "$program")
header() { sed -n "s|^$1[[:space:]]*||p" <<<"$headers" | head -1; }

imports=$(imports_in "$headers")
[[ -n $imports ]] || fail "no imports found; is this a Windows program?"
while read -r dll function since; do
  [[ $since == XP || $since == Vista ]] ||
    fail "scripts/windows-imports.txt lists $dll $function as '$since': only functions that Windows Vista exports (XP or Vista) may be imported; load a later one at run time with GetProcAddress"
done <<<"$allowed"
while read -r dll function; do
  if [[ $function == "<none>" ]]; then
    fail "imports a function of $dll by ordinal; import it by name"
  elif ! grep -qxF "$dll $function" <<<"$allowed_names"; then
    fail "imports $dll $function, which scripts/windows-imports.txt does not list." \
      "If Windows Vista exports it (Microsoft's page for it: \"Minimum supported client\")," \
      "add a line for it there; if it is newer, load it at run time with GetProcAddress instead."
  fi
done <<<"$imports"

dll_characteristics=$((16#$(header DllCharacteristics)))
((dll_characteristics & 0x40)) || fail "lacks ASLR (dynamic base)"
((dll_characteristics & 0x100)) || fail "lacks DEP (NX compatible)"
(($(header Characteristics) & 0x20)) || fail "is not large-address-aware"
disassembly=$("$objdump" -d --no-show-raw-insn "$program")
if [[ $(header Magic) == 020b* ]]; then
  ((dll_characteristics & 0x20)) || fail "lacks high-entropy ASLR"
  # 64 bits: exceptions unwind through the image's own tables.
  ((dll_characteristics & 0x400)) && fail "is marked NO_SEH, but 64-bit exceptions unwind through SEH tables"
  [[ $(header "Entry 3") == *" [.pdata]" ]] || fail "has no exception directory (.pdata)"
else
  # 32 bits: a handler is registered by storing into the TEB's first field,
  # fs:[0], directly or through the TEB's address read from fs:[0x18].
  registrations=$(awk '/%fs:0x0([^0-9a-fx]|$)/ { print; next }
    match($0, /mov +%fs:0x18,%e[a-z]+/) { teb = substr($0, RSTART + RLENGTH - 3, 3); left = 8; next }
    left > 0 && teb != "" { left--; if (index($0, ",(%" teb ")")) print }' <<<"$disassembly")
  if [[ -n $registrations ]]; then
    fail "registers an SEH handler, so it would need a SafeSEH table, which GNU ld cannot make:"$'\n'"$registrations"
  elif ! ((dll_characteristics & 0x400)); then
    fail "registers no SEH handler but is not marked NO_SEH (link with --no-seh)"
  fi
fi

# The stack protector: the protected functions of the image call the
# project's __stack_chk_fail (windows/StackGuard.cpp), whose guard a TLS
# callback of the same object seeds before the program's entry point; libssp's
# guard, whose set-up loads the system's cryptography libraries, is not linked.
map=$program.map
if [[ ! -f $map ]]; then
  fail "has no link map $map (the build writes one with -Wl,-Map)"
else
  if grep -qE '/libssp\.a\(ssp\.o\)$' "$map"; then
    fail "links libssp's own stack guard (libssp.a(ssp.o)), not the project's"
  fi
  # Which object each symbol named here comes from, as the map's sections say.
  symbol_objects=$(awk '/^ \.[^ ]+ +0x[0-9a-f]+ +0x[0-9a-f]+ / { object = $NF; next }
    /^ +0x[0-9a-f]+ +0x[0-9a-f]+ +[^ ]+$/ { object = $NF; next }
    /^ +0x[0-9a-f]+ +[^ ]+$/ && ($2 == "__stack_chk_fail" || $2 == "__stack_chk_guard") {
      print $2, object }' "$map")
  for symbol in __stack_chk_fail __stack_chk_guard; do
    grep -qE "^$symbol .*[(/]StackGuard\.cpp\.obj\)?$" <<<"$symbol_objects" ||
      fail "does not take $symbol from the project's windows/StackGuard.cpp"
  done
  # The loader runs the TLS callbacks in their sections' order: the guard's
  # must be the first, right after the runtime's .CRT$XLA.
  first_callback=$(awk '/^ \.CRT\$XL/ && $2 ~ /^0x/ && $1 != ".CRT$XLA" { print $1, $NF; exit }' "$map")
  [[ $first_callback == ".CRT\$XLAA "*StackGuard.cpp.obj* ]] ||
    fail "does not seed its stack guard in its first TLS callback (first: ${first_callback:-none})"
  chk_fail=$(awk '$2 == "__stack_chk_fail" && $1 ~ /^0x/ { print $1; exit }' "$map")
  protected=0
  if [[ -n $chk_fail ]]; then
    protected=$(grep -cE "(call|jmp) +$(printf '0x%x' "$chk_fail")( |$)" <<<"$disassembly" || true)
  fi
  ((protected > 0)) || fail "has no stack protector (no call of __stack_chk_fail)"
  # What the image cannot show, as no call may need a checked variant: how
  # every object of the project linked into it was compiled.
  commands=$(dir=$(dirname "$program")
    while [[ $dir != / && ! -f $dir/compile_commands.json ]]; do dir=$(dirname "$dir"); done
    echo "$dir/compile_commands.json")
  objects=$(python3 - "$map" "$commands" <<'PY'
import json, os, re, shlex, sys
map_path, commands_path = sys.argv[1:]
try:
    entries = json.load(open(commands_path, encoding="utf-8"))
except OSError:
    sys.exit(f"no compile commands ({commands_path}) for the objects in {map_path}")
flags = {}
for entry in entries:
    words = shlex.split(entry["command"])
    output = os.path.normpath(os.path.join(entry["directory"], words[words.index("-o") + 1]))
    flags[output] = words
# The project's objects, as the map names them: archive members, ARCHIVE(MEMBER),
# and objects linked as they are (LOAD OBJECT); relative to the map's folder.
text = open(map_path, encoding="utf-8", errors="replace").read()
base = os.path.dirname(os.path.abspath(map_path))
objects = set()
# A program's objects.a holds the objects of the object libraries it links
# too: a member not compiled for the program itself is the one object of that
# name the build compiles.
by_name = {}
for output in flags:
    by_name.setdefault(os.path.basename(output), []).append(output)
for archive, member in re.findall(r"^([^/\s][^(\s]*)\(([^)]+\.obj)\)$", text, re.M):
    archive = os.path.join(base, archive)
    name = os.path.basename(archive)
    target_dir = (os.path.dirname(archive) if name == "objects.a" else
                  os.path.join(os.path.dirname(archive), "CMakeFiles", name[3:-2] + ".dir"))
    path = os.path.normpath(os.path.join(target_dir, member))
    if path not in flags and name == "objects.a" and len(by_name.get(member, [])) == 1:
        path = by_name[member][0]
    objects.add(path)
for path in re.findall(r"^LOAD ([^/\s]\S*\.o(?:bj)?)$", text, re.M):
    objects.add(os.path.normpath(os.path.join(base, path)))
checked, bad = 0, []
for path in sorted(objects):
    member = os.path.basename(path)
    words = flags.get(path)
    checked += 1
    if words is None:
        bad.append(f"{member}: no compile command")
        continue
    levels = [w for w in words if re.fullmatch(r"-O[1-3sgz]?|-Ofast", w)]
    missing = [w for w in ("-fstack-protector-strong", "-D_FORTIFY_SOURCE=2") if w not in words]
    if not levels or levels[-1] == "-O0":
        missing.append("optimisation, which _FORTIFY_SOURCE needs")
    if missing:
        bad.append(f"{member}: compiled without {', '.join(missing)}")
print(checked)
for problem in bad:
    print(problem)
PY
  )
  [[ $objects =~ ^[1-9][0-9]*$ ]] || fail "is not hardened as built:"$'\n'"$(sed 1d <<<"$objects")"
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
# The COFF header's time stamp, read as stored (objdump shows it in local time).
pe_offset=$(od -An -tu4 -j60 -N4 "$program" | tr -d ' ')
time_stamp=$(od -An -tu4 -j$((pe_offset + 8)) -N4 "$program" | tr -d ' ')
((time_stamp == 0)) ||
  fail "has a time stamp ($(date -u -d "@$time_stamp")): it must be built with --no-insert-timestamp"

# The version resource's texts are UTF-16; the manifest is UTF-8.
strings_tool=${objdump%objdump}strings
resource_texts=$("$strings_tool" -a -el "$program")
grep -qxF "$copyright" <<<"$resource_texts" || fail "lacks the LegalCopyright \"$copyright\""
for field in FileVersion ProductVersion; do
  grep -A1 -xF $field <<<"$resource_texts" | grep -qxF "$version" || fail "its $field is not $version"
done
manifest=$("$strings_tool" -a "$program" | sed -n '/<assembly /,/<\/assembly>/p')
# The manifest's version has numbers only: a development version's are those
# of the release to come.
numbers=${version%%-*}.0
grep -qF "version=\"$numbers\"" <<<"$manifest" || fail "its manifest's version is not $numbers"
grep -qF "$vista_guid" <<<"$manifest" || fail "its manifest does not list Windows Vista as supported"

size=$(stat -c %s "$program")
((size <= 524288)) || fail "is $size bytes, over 512 KB"
((status == 0)) &&
  echo "$(basename "$program"): $size bytes, $(wc -l <<<"$imports") listed imports of system DLLs," \
    "Vista, ASLR, DEP, large address space, $(((dll_characteristics & 0x400)) && echo NO_SEH ||
      echo SEH tables), $protected calls of the stack protector, $objects objects with" \
    "_FORTIFY_SOURCE=2, no time stamp, version $version"
exit "$status"
