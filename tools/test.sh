#!/usr/bin/env bash
# Checks the dialect (tools/style.sh: clang-format and clang-tidy), builds
# every configuration (the presets treat warnings as errors) and runs all
# tests:
#   native (qem_voice.so)          unit tests, test host, python3-websockets, artifact checks,
#                                  the browser tests and the example's whole-server simulation
#   windows (qem_voice.dll)        the same unit tests, test host and python3-websockets
#                                  under Wine, artifact checks, the simulation with two
#                                  players on the DLL under Wine
#   clang                          the native build with clang++, and its tests
#   asan                           AddressSanitizer + UndefinedBehaviorSanitizer, all tests
#   tsan                           ThreadSanitizer, all tests
# Pass preset names to run only those, e.g. tools/test.sh native windows.
# QEM_JOBS caps the parallel build and test jobs (default: one per core).
# tools/deps.sh installs what is missing and says nothing when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh all
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native windows clang asan tsan)
jobs=${QEM_JOBS:-$(nproc)}
start=$(date +%s)
echo "=== style"
bash tools/style.sh
for p in "${presets[@]}"; do
  echo "=== $p: build"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  echo "=== $p: test"
  # The tests that start the plug-in share its fixed port and hold one lock.
  ctest --preset "$p" -j "$jobs"
done
echo "=== all presets passed in $(( $(date +%s) - start )) s: ${presets[*]}"
# Fuzzing, with the native build: every fuzz target for a bounded time
# (QEM_FUZZ_SECONDS, 60 s by default, as many at a time as there are cores);
# any finding fails the run. Long runs: see SECURITY.md.
if [[ " ${presets[*]} " == *" native "* ]]; then
  echo "=== fuzz"
  bash tools/fuzz.sh
  echo "=== fuzzing passed; $(( $(date +%s) - start )) s in all"
fi
