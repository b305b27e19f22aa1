#!/usr/bin/env bash
# Builds the installable packages of the plug-in for the voice client's
# package installer, in build/packages/:
#   qem_voice.ts3_plugin              Windows x86-64: plugins/qem_voice.dll
#   qem_voice_linux_amd64.ts3_plugin  Linux x86-64:   plugins/qem_voice.so
# Each is a ZIP archive with package.ini at its root, whose fields come from
# the built library. QEM_NATIVE_BUILD and QEM_WINDOWS_BUILD name build
# directories other than the presets' build/native and build/windows.
set -euo pipefail
cd "$(dirname "$0")/.."
if command -v x86_64-w64-mingw32-g++ >/dev/null && command -v python3 >/dev/null; then
  bash tools/deps.sh build
else
  bash tools/deps.sh all # MinGW-w64 for the DLL, python3 for the archive
fi
native=${QEM_NATIVE_BUILD:-build/native}
windows=${QEM_WINDOWS_BUILD:-build/windows}
# The presets' settings (warnings as errors, build types, the toolchain), in
# the directories named.
cmake --preset native -B "$native" >/dev/null
cmake --preset windows -B "$windows" >/dev/null
cmake --build "$native" --target qem_voice qem-devhost
cmake --build "$windows" --target qem_voice
# The identity is read from the native build of the same sources (running
# the DLL would need Wine); the Windows build's package test compares the
# DLL's own.
info=("$native/bin/qem-devhost" info --json "$native/bin/qem_voice.so")
python3 tools/package.py --library "$windows/bin/qem_voice.dll" --platform win64 \
  --out build/packages/qem_voice.ts3_plugin -- "${info[@]}"
python3 tools/package.py --library "$native/bin/qem_voice.so" --platform linux_amd64 \
  --out build/packages/qem_voice_linux_amd64.ts3_plugin -- "${info[@]}"
