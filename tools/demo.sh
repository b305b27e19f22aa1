#!/usr/bin/env bash
# Builds the plug-in and runs it in the test host as the voice client would:
# load, init, a connection, a scripted game client on ws://127.0.0.1:17814,
# disconnect and unload, with every host call shown.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh build
cmake --preset native >/dev/null
cmake --build --preset native --target qem_voice qem_testhost
exec build/native/bin/qem_testhost demo build/native/bin/qem_voice.so
