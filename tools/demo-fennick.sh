#!/usr/bin/env bash
# Shows the browser module at work: a sample message is encrypted and the
# reply decrypted again through fennick-host, for the x86-64 build and for the
# x86-32 build (run under ${QEMU:-qemu-i386}), then the text encrypted by the
# x86-64 module is decrypted by the x86-32 one. Lines starting with ">" are what the
# page sends; the rest is the host's standard output: the module's
# diagnostic lines and its replies.
# Needs the Linux trees built in ${BUILD_DIR:-<repo>/build} (tools/build.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

sample='{"cmd":"encrypt","payload":{"newvalue":"Fennick says h\u00e9llo","note":"kept as sent"},"id":1}'

host_command() { # width -> the command that runs that width's host, in $host_cmd
  local host=$build/linux$1/bin/fennick-host
  if [ ! -x "$host" ]; then
    echo "demo-fennick: $host is missing; build the trees first (tools/build.sh)" >&2
    exit 1
  fi
  # An array, so that a build folder with blanks in its path stays one word.
  if [ "$1" = 32 ]; then host_cmd=("${QEMU:-qemu-i386}" "$host"); else host_cmd=("$host"); fi
}

send() { # width, message -> prints the exchange, leaves the last reply in $reply
  local out host_cmd
  host_command "$1"
  echo "> $2"
  out=$(printf '%s\n' "$2" | "${host_cmd[@]}")
  printf '%s\n' "$out"
  reply=$(printf '%s\n' "$out" | grep '^{' | tail -n 1)
}

# The reply to an encryption, turned into the message that decrypts it.
as_decrypt() {
  printf '%s\n' "$1" | sed -e 's/"cmd":"encrypt"/"cmd":"decrypt"/' -e 's/,"result":"success"}$/}/'
}

reply=
for width in 64 32; do
  echo "== x86-$width: encrypt, then decrypt the reply =="
  send "$width" "$sample"
  encrypted=$reply
  [ "$width" = 64 ] && encrypted64=$encrypted
  send "$width" "$(as_decrypt "$encrypted")"
  echo
done

echo "== the x86-32 module decrypts what the x86-64 module encrypted =="
send 32 "$(as_decrypt "$encrypted64")"
