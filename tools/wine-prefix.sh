#!/usr/bin/env bash
# Starts or stops the Wine prefix that the class library's tests run in.
#   wine-prefix.sh up PREFIX    start a persistent wineserver and boot the prefix
#   wine-prefix.sh down PREFIX  stop the wineserver
# Wine's background services inherit the standard streams and every open file
# of the first Wine program in a prefix. Started under ctest, they would hold
# ctest's pipes and ctest would wait for ever, so both steps run detached: own
# session, standard streams on /dev/null.
set -euo pipefail
cmd=${1:?up or down}
prefix=$(realpath -m "${2:?prefix}")
export WINEPREFIX=$prefix WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

detached() { setsid -w "$@" </dev/null >/dev/null 2>&1 9>&-; }
# A plain boot: "wineboot --init" against a server that has already booted the
# prefix starts a second services.exe, and the service control manager's calls
# then split between the two.
boot() {
  setsid "$wineserver" -p </dev/null >/dev/null 2>&1 9>&- &
  detached "$wine" wineboot
}

case $cmd in
up)
  mkdir -p "$prefix"
  exec 9>"$prefix.lock"
  flock 9
  boot
  # Hidden windows need the null graphics driver, and it is read only when
  # the prefix's desktop starts: set it once, then boot the prefix again.
  if ! detached "$wine" reg query 'HKCU\Software\Wine\Drivers' /v Graphics; then
    detached "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    "$wineserver" -w </dev/null >/dev/null 2>&1 || true
    boot
  fi
  # The first window of a test (a COM single-threaded apartment makes one)
  # would start the prefix's desktop process, which inherits that test's
  # standard error and lingers, so ctest waits on the test until the desktop
  # closes: at the end of the whole run. Start the desktop here, detached.
  setsid "$wine" explorer.exe /desktop </dev/null >/dev/null 2>&1 9>&- &
  ;;
down)
  "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  ;;
*) echo "usage: $0 up|down PREFIX" >&2; exit 2 ;;
esac
