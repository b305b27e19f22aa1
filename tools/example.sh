#!/usr/bin/env bash
# Makes the example resource ready to drop into a game server's resources:
# examples/qem-voice with the browser client module copied beside its page.
#   tools/example.sh [DEST]   (default build/examples/qem-voice)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$here/build/examples/qem-voice}
rm -rf "$dest"
mkdir -p "$dest"
cp -R "$here/examples/qem-voice/." "$dest/"
cp "$here/client/qem-voice-client.js" "$dest/html/qem-voice-client.js"
echo "example resource: $dest"
