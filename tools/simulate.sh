#!/usr/bin/env bash
# A whole game server of the example resource on this machine, without the
# game: players who walk, drive, teleport, join and leave, use the radio,
# calls and whispers, whose voice clients reconnect and whose game restarts
# or dies. Each player has a voice client stand-in (qem-devhost with the
# plug-in) in a network namespace of its own and the resource's page in a
# headless Chromium; one lua5.4 world runs the resource's scripts. After
# every step it checks what each voice client holds against what it must.
#
#   tools/simulate.sh                 8 players, the native build
#   tools/simulate.sh --long          32 players and more steps
#   tools/simulate.sh --wine          2 of the players with the DLL under Wine
#   tools/simulate.sh --players 12 --resource DIR   (any resource laid out like the example)
#   tools/simulate.sh --resource DIR --server-cfg server.cfg --scenario my-steps.mjs --with OTHER_DIR
#                                     an owner's resource, settings, steps and other resources
#   tools/simulate.sh --convar qem_voice_ranges_shout=40   one setting as a convar
#
# The truth follows the resource's config.json and the convars given
# (examples/README.md: "A whole server" says the scenario's form).
#
# Prints the who-hears-whom matrix per step and writes it with a picture to
# build/simulation/ (matrix.txt, simulation.svg, simulation.png). Needs root
# (network namespaces); tools/deps.sh installs everything else.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
if [ "$(id -u)" != 0 ]; then
  echo "simulate: needs root for the players' network namespaces" >&2
  exit 1
fi
bash tools/deps.sh
args=()
wine=0
while [ $# -gt 0 ]; do
  case "$1" in
    --wine) wine=1 ;;
    *) args+=("$1") ;;
  esac
  shift
done
cmake --preset native >/dev/null
cmake --build --preset native --target qem_voice qem-devhost >/dev/null
native=build/native/bin
extra=()
if [ "$wine" = 1 ]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target qem_voice qem-devhost >/dev/null
  prefix=build/windows/wineprefix
  if [ ! -d "$prefix" ]; then
    WINEPREFIX="$here/$prefix" WINEDEBUG=-all unshare -n /usr/lib/wine/wine64 cmd /c exit 0
    # The new prefix is complete once its wineserver has written it and gone.
    WINEPREFIX="$here/$prefix" /usr/lib/wine/wineserver -w
  fi
  extra=(--wine-players 2 --wine-devhost build/windows/bin/qem-devhost.exe
    --wine-plugin build/windows/bin/qem_voice.dll --wine-prefix "$prefix")
fi
mkdir -p build/simulation
exec node tests/browser/simulate.mjs --devhost "$native/qem-devhost" --plugin "$native/qem_voice.so" \
  --out build/simulation "${extra[@]}" "${args[@]}"
