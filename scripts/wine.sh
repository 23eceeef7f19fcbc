#!/bin/sh
# Wine for the Windows build's tests, always with a prefix of the build's own
# (created on first use), no debug channels, no display (unless
# CORVANTA_WINE_DISPLAY names the X display a test made for its own prefix)
# and no Mono or Gecko installers:
#
#   scripts/wine.sh <prefix> run <program.exe> [arguments...]   (CMake's emulator)
#   scripts/wine.sh <prefix> start-server    one persistent wineserver for a
#                                            whole test run, prefix made ready
#   scripts/wine.sh <prefix> stop-server     ends that server and its programs
set -eu
if [ $# -lt 2 ]; then
  echo "usage: $0 <prefix> run <program> [arguments...] | start-server | stop-server" >&2
  exit 2
fi
WINEPREFIX=$1
action=$2
shift 2
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ -n "${CORVANTA_WINE_DISPLAY:-}" ]; then
  export DISPLAY="$CORVANTA_WINE_DISPLAY"
fi

# Debian's wine64 package puts its programs under /usr/lib/wine (only the
# `wine` package adds them to /usr/bin).
tool() {
  for candidate in "${1}64" "$1" "/usr/lib/wine/${1}64" "/usr/lib/wine/$1"; do
    if command -v "$candidate" > /dev/null 2>&1; then
      echo "$candidate"
      return
    fi
  done
  echo "wine.sh: no $1 found (scripts/deps.sh installs wine64)" >&2
  exit 127
}

case $action in
  run)
    exec "$(tool wine)" "$@"
    ;;
  start-server)
    mkdir -p "$WINEPREFIX"
    # Persistent: it stays when the last program ends, so that each test
    # program does not pay for starting it and loading the prefix again; it
    # goes by itself a minute after the last one if nobody stops it. Its
    # output goes nowhere: a test runner would wait for the server to close it.
    # It fails when the prefix's server runs already, which serves as well.
    "$(tool wineserver)" -p60 < /dev/null > /dev/null 2>&1 || true
    # Makes a new prefix once, rather than the first tests all at once, and
    # starts Wine's own services here, with no output: started by a test
    # program, they would hold its output open and the runner would wait.
    "$(tool wine)" wineboot.exe --init < /dev/null > /dev/null 2>&1
    ;;
  stop-server)
    "$(tool wineserver)" -k 2> /dev/null || true
    "$(tool wineserver)" -w 2> /dev/null || true
    ;;
  *)
    echo "wine.sh: unknown action $action" >&2
    exit 2
    ;;
esac
