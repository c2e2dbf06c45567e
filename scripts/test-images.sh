#!/bin/bash
# Checks the four programs as they ship, built by the windows-x64 and
# windows-x86 presets (built here first when they are not): each image with
# scripts/check-image.sh, in another time zone than the build's, which is UTC
# here; the import list against all four; the check itself against programs
# it must reject; and the version the console program reports. Ends with
# "N passed, M failed".
# Usage: scripts/test-images.sh
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/checks.sh

needs_builds windows-x64 windows-x86
version=$(built_version)

# Only listed imports of system DLLs, Vista, ASLR, DEP and a large address
# space, SEH as the code uses it, the stack protector and _FORTIFY_SOURCE, no
# time stamp, the version the build gave them and the license, small.
for arch in x86_64:windows-x64 i686:windows-x86; do
  for program in ui/Volmarin.exe:gui cli/volmarin-cli.exe:console; do
    log=build/${arch#*:}-$(basename "${program%%:*}" .exe)-image.log
    check "${arch#*:} $(basename "${program%%:*}") image" "$log" \
      env TZ=America/New_York bash scripts/check-image.sh "${arch%%:*}-w64-mingw32-objdump" \
      "build/${arch#*:}/${program%%:*}" "${program#*:}" "$version" &&
      sed 's/^/   /' "$log"
  done
done
shipped=(build/windows-x{64,86}/{ui/Volmarin,cli/volmarin-cli}.exe)
check "import list matches the programs" build/import-list.log \
  bash scripts/check-image.sh --list x86_64-w64-mingw32-objdump "${shipped[@]}" &&
  sed 's/^/   /' build/import-list.log

# The image check itself: the programs of tests/image-check, linked as
# MinGW-w64 links by default, must fail it, each for every one of its
# reasons: one calling a Windows 8 function, one with libssp's stack guard, a
# 32-bit one, and a 32-bit one that registers an SEH handler.
image_check_rejects_bad_images() {
  local dir=build/image-check-probe triple source reasons log
  rm -rf "$dir" && mkdir -p "$dir" && cp tests/image-check/*.c "$dir/" || return
  local flags
  while IFS='|' read -r triple source flags reasons; do
    log=$dir/${triple%%-*}-$source.log
    # As the build does it, with a map and compile commands, but no hardening
    # beyond the probe's flags.
    (cd "$dir" && "$triple-gcc" -O2 $flags -c "$source.c" -o "$triple-$source.obj" &&
      "$triple-gcc" $flags "$triple-$source.obj" -o "$triple-$source.exe" \
        -Wl,-Map="$triple-$source.exe.map" &&
      printf '[{"directory": "%s", "command": "%s -O2 %s -c %s.c -o %s", "file": "%s.c"}]\n' \
        "$PWD" "$triple-gcc" "$flags" "$source" "$triple-$source.obj" "$source" \
        >compile_commands.json) || return
    if bash scripts/check-image.sh "$triple-objdump" "$dir/$triple-$source.exe" console "$version" \
      >"$log"; then
      echo "the image check passed $triple-$source.exe, which it must reject"
      return 1
    fi
    cat "$log"
    local reason
    IFS=';' read -ra reasons <<<"$reasons"
    for reason in "${reasons[@]}"; do
      grep -qF "$reason" "$log" || { echo "missing: $reason"; return 1; }
    done
  done <<'PROBES'
x86_64-w64-mingw32|win8||imports KERNEL32.DLL GetSystemTimePreciseAsFileTime, which;subsystem version is;has a time stamp;ProductVersion;manifest;has no stack protector;compiled without -fstack-protector-strong, -D_FORTIFY_SOURCE=2
x86_64-w64-mingw32|libssp|-fstack-protector-strong -static|links libssp's own stack guard;does not take __stack_chk_fail from the project's;does not seed its stack guard in its first TLS callback
i686-w64-mingw32|plain||is not large-address-aware;registers no SEH handler but is not marked NO_SEH;has no stack protector
i686-w64-mingw32|seh||registers an SEH handler;%fs:0x0
PROBES
  # And the list: a function no program imports, one loaded at run time.
  mkdir -p "$dir/scripts" && cp scripts/check-image.sh "$dir/scripts/" &&
    { cat scripts/windows-imports.txt
      echo 'KERNEL32.DLL  GetLocaleInfoW  XP'
      echo 'SHELL32.DLL  SHGetKnownFolderPath  Vista'; } >"$dir/scripts/windows-imports.txt" || return
  if bash "$dir/scripts/check-image.sh" --list x86_64-w64-mingw32-objdump "${shipped[@]}" \
    >"$dir/list.log"; then
    echo "the import list check passed a list with lines no program imports"
    return 1
  fi
  cat "$dir/list.log"
  grep -q "lists KERNEL32.DLL GetLocaleInfoW, which none of the 4 programs imports" "$dir/list.log" &&
    grep -q "lists SHELL32.DLL SHGetKnownFolderPath, which the programs load at run time" "$dir/list.log"
}
check "image check rejects bad images" build/image-check-probe.log image_check_rejects_bad_images

# The one version, as the console program reports it.
cli_reports_version() {
  local reported
  reported=$(cmake/wine-run.sh build/windows-x64/cli/volmarin-cli.exe --version | tr -d '\r')
  echo "$reported"
  [[ $reported == "volmarin-cli $version" ]]
}
check "volmarin-cli --version" build/cli-version.log cli_reports_version
finish
