#!/bin/bash
# Checks a built Volmarin.exe: only Windows system DLLs, ASLR and DEP on,
# at most 512 KB. Usage: scripts/check-image.sh OBJDUMP PROGRAM
set -euo pipefail
objdump=$1
program=$2
allowed=" ADVAPI32.DLL COMCTL32.DLL GDI32.DLL KERNEL32.DLL MSVCRT.DLL USER32.DLL "
status=0
headers=$("$objdump" -p "$program")
while read -r dll; do
  if [[ $allowed != *" ${dll^^} "* ]]; then
    echo "$program depends on $dll"
    status=1
  fi
done < <(sed -n 's/^\tDLL Name: //p' <<<"$headers")
characteristics=$((16#$(sed -n 's/^DllCharacteristics[[:space:]]*//p' <<<"$headers")))
((characteristics & 0x40)) || { echo "$program lacks ASLR (dynamic base)"; status=1; }
((characteristics & 0x100)) || { echo "$program lacks DEP (NX compatible)"; status=1; }
size=$(stat -c %s "$program")
((size <= 524288)) || { echo "$program is $size bytes, over 512 KB"; status=1; }
echo "$(basename "$(dirname "$(dirname "$program")")"): $size bytes, system DLLs only, ASLR and DEP"
exit "$status"
