#!/usr/bin/env bash
# The main job: installs what is missing, builds what the demo shows (the
# class library, the demo host and its component, the browser module and its
# host at both widths; not the tests), then shows both products at work: the
# browser module answering encrypt and decrypt messages at both widths, and a
# host program using the class library under Wine, from an installation laid
# out in a Wine prefix of the demo's own. Each step says so as it starts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build}
mkdir -p "$BUILD_DIR"
echo "Checking the Debian packages (a fresh machine installs them first: a few minutes)"
"$root/tools/install-deps.sh"
echo "Building what the demo shows; the tools' output goes to $BUILD_DIR/demo-build.log"
TARGETS=demo BUILD_LOG="$BUILD_DIR/demo-build.log" "$root/tools/build.sh"

echo
echo "== Fennick =="
"$root/tools/demo-fennick.sh"

echo
echo "== Brevik =="
# The installation: brevik.dll and the host beside an isolate.ini that names
# the demo's silo, and the component DLL in "Components" below them, copied
# to C:\Brevik Demo of the demo's prefix (its first start boots it, which
# takes a little while).
prefix=$BUILD_DIR/win64/demo-prefix
trap '"$root/tools/wine-prefix.sh" down "$prefix"' EXIT
echo "Starting the demo's Wine prefix ($prefix; its first start boots it)"
"$root/tools/wine-prefix.sh" up "$prefix"
installed="$prefix/drive_c/Brevik Demo"
rm -rf "$installed"
cp -r "$BUILD_DIR/win64/demo-layout" "$installed"
echo "Installed in C:\\Brevik Demo:"
(cd "$installed" && find . -type f | sed -e 's|^\./|  |' -e 's|/|\\|g' | sort)
echo
echo "Running C:\\Brevik Demo\\brevik-demo.exe"
cd "$installed"
WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d" \
  /usr/lib/wine/wine64 'C:\Brevik Demo\brevik-demo.exe'
