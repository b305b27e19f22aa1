#!/usr/bin/env bash
# Checks the plug-in as it ships: it exports exactly the fifteen entry points
# and depends only on the system (Windows system DLLs for qem_voice.dll, glibc
# alone for qem_voice.so); the DLL carries its version resource (product name,
# version, description); the .so is stripped and names its debug file, which
# holds the debug information and is the one it was split from.
#   check_artifact.sh qem_voice.dll
#   check_artifact.sh qem_voice.so [DEBUG_FILE]   (default: qem_voice.so.debug beside it)
set -euo pipefail
lib=${1:?usage: check_artifact.sh qem_voice.dll|qem_voice.so [DEBUG_FILE]}
debug_file=${2:-$lib.debug}
# The version and the entry points from their one home each: CMake's
# project(VERSION) and the host header's QEM_TS3_ENTRY_POINTS list.
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(qem_voice VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "no project(qem_voice VERSION ...) in $root/CMakeLists.txt"; exit 2; }
want=$(sed -n 's/^ *X(\([A-Za-z]*\)).*/ts3plugin_\1/p' "$root/include/host/ts3_host.h" | sort)
[ "$(echo "$want" | wc -l)" -eq 15 ] || { echo "the host header does not list fifteen entry points"; exit 2; }
fail=0
case "$lib" in
*.dll)
  dump=$(x86_64-w64-mingw32-objdump -p "$lib")
  exports=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort -u)
  imports=$(echo "$dump" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  for dll in $imports; do
    case "$dll" in
    kernel32.dll|ws2_32.dll|msvcrt.dll|api-ms-win-crt-*.dll|ucrtbase.dll|user32.dll|advapi32.dll|ntdll.dll) ;;
    *) echo "imports a non-system DLL: $dll"; fail=1 ;;
    esac
  done
  echo "imports: $(echo $imports)"
  # The version resource, as the file's properties show it.
  rc=$(x86_64-w64-mingw32-windres -i "$lib" -O rc 2>&1) || { echo "no resources to read: $rc"; rc=""; }
  value() { echo "$rc" | sed -n "s/^ *VALUE \"$1\", \"\(.*\)\"\$/\1/p"; }
  for kv in "ProductName=QEM Voice" "ProductVersion=$version" "FileVersion=$version" \
            "OriginalFilename=qem_voice.dll" "InternalName=qem_voice"; do
    key=${kv%%=*} want_value=${kv#*=}
    got=$(value "$key")
    [ "$got" = "$want_value" ] || { echo "version resource: $key is \"$got\", want \"$want_value\""; fail=1; }
  done
  description=$(value FileDescription)
  [ -n "$description" ] || { echo "version resource: no FileDescription"; fail=1; }
  numbers="${version//./, }, 0"
  for field in FILEVERSION PRODUCTVERSION; do
    echo "$rc" | grep -q "^ *$field $numbers\$" ||
      { echo "version resource: $field is not $numbers"; fail=1; }
  done
  [ -z "$rc" ] || echo "version resource: $(value ProductName) $(value ProductVersion), \"$description\""
  ;;
*.so)
  exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
  for so in $needed; do
    case "$so" in
    libc.so.6|libm.so.6|ld-linux-x86-64.so.2) ;; # all of them glibc
    *) echo "depends on more than glibc: $so"; fail=1 ;;
    esac
  done
  echo "needs: $(echo $needed)"
  # Stripped: no debug sections and no symbol table; the debug information
  # is in the file that .gnu_debuglink names, with the checksum recorded.
  sections=$(readelf -S -W "$lib" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p')
  for sec in $sections; do
    case "$sec" in
    .debug_*|.zdebug_*|.symtab|.strtab) echo "not stripped: has $sec"; fail=1 ;;
    esac
  done
  if echo "$sections" | grep -qx .gnu_debuglink; then
    link=$(mktemp)
    objcopy --dump-section .gnu_debuglink="$link" "$lib" "$link.elf"
    # The section: the file name, NUL, padding to 4 bytes, CRC-32 (little endian).
    verdict=$(python3 - "$link" "$debug_file" <<'PY'
import os, sys, zlib
link = open(sys.argv[1], "rb").read()
name = link[:link.index(b"\0")].decode()
crc = int.from_bytes(link[-4:], "little")
want = os.path.basename(sys.argv[2])
if name != want:
    print("the debug link names %s, not %s" % (name, want))
elif not os.path.isfile(sys.argv[2]):
    print("no debug file %s" % sys.argv[2])
elif zlib.crc32(open(sys.argv[2], "rb").read()) != crc:
    print("%s is not the file the library was split from (checksum)" % sys.argv[2])
else:
    print("ok")
PY
)
    rm -f "$link" "$link.elf"
    if [ "$verdict" = ok ]; then
      readelf -S -W "$debug_file" | grep -q ' \.debug_info ' ||
        { echo "$debug_file holds no debug information"; fail=1; }
      echo "debug file: $debug_file ($(stat -c %s "$debug_file") bytes)"
    else
      echo "$verdict"; fail=1
    fi
  else
    echo "no .gnu_debuglink: the library does not name its debug file"; fail=1
  fi
  ;;
*) echo "unknown library type: $lib"; exit 2 ;;
esac
if [ "$exports" != "$want" ]; then
  echo "exports differ from the fifteen entry points:"
  diff <(echo "$want") <(echo "$exports") || true
  fail=1
fi
echo "exports: $(echo "$exports" | wc -l) names"
size=$(stat -c %s "$lib")
echo "size: $size bytes"
[ $fail -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $fail
