#!/usr/bin/env bash
# Installs what the builds, tests and the demo need on a Debian machine (run as root).
# Does nothing when everything is already there, so it is cheap to call every time.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }

packages=(
  cmake make g++ g++-multilib
  googletest libbenchmark-dev nlohmann-json3-dev
  libtomcrypt-dev libtomcrypt-dev:i386
  qemu-user
  g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64
  python3 python3-pycryptodome
  llvm
  tmux
)
# No locale package is needed for the tests that run under code page 932:
# Wine takes the code page from the text of LC_ALL itself.
for p in "${packages[@]}"; do have "$p" || need+=("$p"); done
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages (${need[*]}); run as root to install them" >&2
  exit 1
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${need[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
