#!/usr/bin/env bash
# Measures the plug-in's filters with sine tones through its playback hook
# (qem-devhost response, which starts the plug-in on its port 17814) and
# draws docs/filter-response.png. Needs Debian's python3-matplotlib.
# QEM_NATIVE_BUILD names a build directory other than the preset's.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh plot
if ! /usr/bin/python3 -c "import matplotlib" 2>/dev/null; then
  echo "plot-response: needs python3-matplotlib (apt-get install python3-matplotlib)" >&2
  exit 1
fi
native=${QEM_NATIVE_BUILD:-build/native}
if [ "$native" = build/native ]; then cmake --preset native >/dev/null
elif [ ! -f "$native/CMakeCache.txt" ]; then cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; fi
cmake --build "$native" --target qem_voice qem-devhost
"$native/bin/qem-devhost" response --csv --plugin "$native/bin/qem_voice.so" > "$native/filter-response.csv"
mkdir -p docs
/usr/bin/python3 tools/plot_response.py "$native/filter-response.csv" docs/filter-response.png
