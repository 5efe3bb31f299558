#!/usr/bin/env bash
# The main job: installs what is missing, builds all trees, then shows both
# products at work: the browser module answering encrypt and decrypt messages
# at both widths, and a host program using the class library under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build}
"$root/tools/install-deps.sh"
"$root/tools/build.sh" >/dev/null

echo "== Fennick =="
"$root/tools/demo-fennick.sh"

echo
echo "== Brevik =="
prefix=$BUILD_DIR/win64/wineprefix
trap '"$root/tools/wine-prefix.sh" down "$prefix"' EXIT
"$root/tools/wine-prefix.sh" up "$prefix"
cd "$BUILD_DIR/win64/bin"
"$BUILD_DIR/win64/wine-run" brevik-demo.exe
