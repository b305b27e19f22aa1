#!/usr/bin/env bash
# The demo: the plug-in loaded in qem-devhost as the voice client loads it,
# connected to a simulated server, and a scripted game client on
# ws://127.0.0.1:17814 that walks two players around the listener, gets into
# a car, whispers and uses the radio. On a terminal a live table shows every
# player as the host sees them; elsewhere each host call is a line. It ends
# by itself with a short summary. Options go to qem-devhost demo, e.g.
# --fast (ten times as fast) or --plain (lines, no table).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh build
cmake --preset native >/dev/null
cmake --build --preset native --target qem_voice qem-devhost
exec build/native/bin/qem-devhost demo "$@" --plugin build/native/bin/qem_voice.so
