#!/usr/bin/env bash
# Checks the built plug-in: it exports exactly the fifteen entry points and
# depends only on the system: Windows system DLLs for qem_voice.dll, glibc
# alone for qem_voice.so.
set -euo pipefail
lib=${1:?usage: check_artifact.sh qem_voice.dll|qem_voice.so}
want="ts3plugin_apiVersion ts3plugin_author ts3plugin_commandKeyword ts3plugin_description
ts3plugin_init ts3plugin_name ts3plugin_offersConfigure ts3plugin_onClientMoveEvent
ts3plugin_onConnectStatusChangeEvent ts3plugin_onEditPlaybackVoiceDataEvent
ts3plugin_onTalkStatusChangeEvent ts3plugin_registerPluginID ts3plugin_setFunctionPointers
ts3plugin_shutdown ts3plugin_version"
want=$(echo $want | tr ' ' '\n' | sort)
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
