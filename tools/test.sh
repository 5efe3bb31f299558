#!/usr/bin/env bash
# Installs what is missing, builds the trees and runs every test: natively
# for the browser module (x86-32 under qemu-i386), under Wine for the class
# library. Each GoogleTest program runs whole, once, all its cases in one
# process (one CTest test named after the program). TREES and BUILD_DIR are
# passed on to tools/build.sh; CTEST_JOBS sets ctest's parallel tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/tools/install-deps.sh"
"$root/tools/build.sh"

# The Wine prefix's server and boot run outside ctest (see wine-prefix.sh).
if [[ " ${TREES:-win64} " == *" win64 "* ]]; then
  prefix=$build/win64/wineprefix
  trap '"$root/tools/wine-prefix.sh" down "$prefix"' EXIT
  "$root/tools/wine-prefix.sh" up "$prefix"
fi
cd "$build"
rc=0
ctest -j "${CTEST_JOBS:-4}" --output-on-failure --timeout 300 || rc=$?
# Wine starts that ended before the program's first line were made again
# (win64/wine-test): say which, so that they are not lost from sight.
starts=$build/win64/wine-start-failures.log
if [ -s "$starts" ]; then
  echo "Wine starts that failed at once and were started again:"
  cat "$starts"
  rm -f "$starts"
fi
exit $rc
