#!/usr/bin/env bash
# Builds the benchmarks and runs all of them, one after another, writing each
# one's full output and the tables to build/bench/ and printing the tables:
#   check_audio_filter   the filter bank against a plain reference, bit for
#                        bit, in every floating-point mode (must pass first)
#   bench_audio_filter   the filter per level and layout against its
#                        dependency chain; silent blocks after speech
#   bench_number         ns per number: ours, the message scanner, glibc's
#                        strtod and fast_float, on game and short numbers
#   bench_voice          a position update with 1 to 256 players, game and
#                        short numbers, beside nlohmann-json and simdjson
#   bench_server         the server over loopback against Boost.Beast and
#                        websocketpp; ten unpaced streams; the host's memory
#   bench_channel        a host talk event to the game client's receipt; the
#                        cost of a talk event on the host's thread, also
#                        during a whisper flood
#   bench_wake           the server thread's wake as the signalling thread
#                        pays it (on Windows beside an event object)
#   bench_hook           the playback hook with a gated page: 8 voices heard,
#                        32 kept out; beside QEM_BENCH_BASE (another build's
#                        qem_voice.so, e.g. today's) when that is set
#   bench_resource       the example resource's own cost: the client script's
#                        Lua per tick and per nearby player apart from the
#                        game functions, the bytes to its page, the server's
#                        events, at 8, 64 and 256 players (lua5.4, Node.js)
# and the size of the Windows DLL when one has been built. Game numbers are
# what a game's page sends: 32-bit float coordinates through JSON.stringify,
# 16 or 17 significant digits mostly; the goals are stated on them. The last
# section lists every goal with its measured ratio.
#
#   tools/bench.sh            everything (about six minutes)
#   tools/bench.sh --quick    shorter runs of everything, for a first look
#
# QEM_BENCH_BUILD names the build directory (default build/native, the
# native preset's), QEM_BENCH_OUT the output directory (default build/bench),
# QEM_BENCH_DLL the DLL to weigh (default build/windows/bin/qem_voice.dll),
# QEM_BENCH_BASE a qem_voice.so for bench_hook to compare with (unset: none).
# bench_server starts the plug-in on its fixed port 17814; while the unit
# tests hold it, the run waits for it. The machine should be otherwise idle:
# every figure is the median of several runs, but other load still shows.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
for a in "$@"; do
  case "$a" in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,33p' "$0"; exit 0 ;;
    *) echo "bench: unknown argument $a" >&2; exit 2 ;;
  esac
done

build=${QEM_BENCH_BUILD:-build/native}
out=${QEM_BENCH_OUT:-build/bench}
dll=${QEM_BENCH_DLL:-build/windows/bin/qem_voice.dll}
mkdir -p "$out"

bash tools/deps.sh bench
echo "=== bench: build ($build)"
cmake --preset native -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target qem_voice check_audio_filter bench_audio_filter bench_number bench_voice bench_server bench_channel bench_wake bench_hook
bin=$build/bin

gb_args=()
server_args=()
if [ "$quick" = 1 ]; then
  gb_args=(--benchmark_min_time=0.05)
  server_args=(--quick)
fi

{
  echo "machine: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) CPUs, $(uname -r)"
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet 2>/dev/null || echo ' (with local changes)')"
} | tee "$out/machine.txt"

echo "=== bench: check_audio_filter"
"$bin/check_audio_filter" | tee "$out/check_audio_filter.txt"

echo "=== bench: bench_audio_filter"
"$bin/bench_audio_filter" "${gb_args[@]}" >"$out/audio_filter.txt" 2>&1
sed -n '/^clocks:/,$p' "$out/audio_filter.txt"

echo "=== bench: bench_number"
"$bin/bench_number" "${gb_args[@]}" >"$out/number.txt" 2>&1
sed -n '/^number conversion/,$p' "$out/number.txt"

echo "=== bench: bench_voice"
"$bin/bench_voice" "${gb_args[@]}" >"$out/voice.txt" 2>&1
sed -n '/^position update, game numbers/,$p' "$out/voice.txt"

echo "=== bench: bench_server"
"$bin/bench_server" "${server_args[@]}" --csv "$out/server.csv" >"$out/server.txt" 2>&1
sed -n '/^server over loopback/,$p' "$out/server.txt"

echo "=== bench: bench_channel"
"$bin/bench_channel" "${server_args[@]}" >"$out/channel.txt" 2>&1
sed -n '/^channel back to the game client/,$p' "$out/channel.txt"

echo "=== bench: bench_wake"
"$bin/bench_wake" >"$out/wake.txt" 2>&1
cat "$out/wake.txt"

echo "=== bench: bench_hook"
hook_args=("${server_args[@]}")
if [ -n "${QEM_BENCH_BASE:-}" ]; then hook_args+=(--plugin "$QEM_BENCH_BASE" --plugin "$bin/qem_voice.so"); fi
"$bin/bench_hook" "${hook_args[@]}" >"$out/hook.txt" 2>&1
sed -n '/^The playback hook/,$p' "$out/hook.txt"

echo "=== bench: bench_resource"
if command -v lua5.4 >/dev/null && command -v node >/dev/null; then
  res_args=()
  [ "$quick" = 1 ] && res_args=(--seconds 0.5)
  node tests/browser/bench_resource.mjs "${res_args[@]}" --out "$out/resource.txt" >/dev/null
  cat "$out/resource.txt"
else
  echo "no lua5.4 or node: tools/deps.sh installs them" | tee "$out/resource.txt"
fi

echo "=== bench: size"
{
  if [ -f "$dll" ]; then
    size=$(stat -c %s "$dll")
    echo "$dll: $size bytes ($((size / 1024)) KB); goal, under 200 KB: $([ "$size" -lt 204800 ] && echo met || echo 'NOT met')"
  else
    echo "no DLL at $dll (cmake --preset windows && cmake --build --preset windows, or set QEM_BENCH_DLL)"
  fi
  so=$bin/qem_voice.so
  echo "$so: $(stat -c %s "$so") bytes"
} | tee "$out/size.txt"

# Debian's python3 (python3-matplotlib), not one that a version manager put
# first on the PATH.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
if "$py" -c 'import matplotlib' 2>/dev/null; then
  "$py" bench/plot_server.py "$out/server.csv" "$out/server.png"
  echo "=== bench: plot in $out/server.png"
else
  echo "=== bench: no plot (python3-matplotlib is not installed)"
fi

echo "=== bench: goals"
grep -h -E '^goal|^linear|streams,|^  with the plug-in|under 200 KB|MISMATCH' \
  "$out/audio_filter.txt" "$out/number.txt" "$out/voice.txt" "$out/server.txt" "$out/hook.txt" "$out/size.txt" "$out/resource.txt" \
  "$out/check_audio_filter.txt" || true
echo "=== bench: full outputs in $out/"
