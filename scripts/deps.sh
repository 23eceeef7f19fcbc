#!/bin/sh
# Installs the Debian packages that are missing.
#
#   deps.sh run    what building and running the three programs need (make run)
#   deps.sh        that and everything the tests and benchmarks need: the
#                  sanitizer toolchain (with lld), GoogleTest, the test peers, Chromium,
#                  Xvfb and its tools, mingw-w64 and Wine (make test)
#
# Idempotent: packages already present are not touched, so repeated runs are
# quick. When another installation holds the package lock, it waits for it
# (DEPS_LOCK_WAIT_SECS, 600 by default) instead of failing at once.
set -eu

# The release build: compilers, the libraries, the Unicode tables (made by a
# Python script at build time), GTK and WebKitGTK for corvanta-gui, Google
# Benchmark (the release preset also configures the benchmarks); iproute2
# for capture and GNOME's settings tool for the system proxy at run time.
RUN_PACKAGES="
build-essential cmake pkg-config ccache python3 unicode-data
libasio-dev libyaml-dev nlohmann-json3-dev libfmt-dev libspdlog-dev libcli11-dev nettle-dev libbenchmark-dev
libsodium-dev openssl
libgtk-3-dev libwebkit2gtk-4.1-dev
iproute2 libglib2.0-bin gsettings-desktop-schemas
"
TEST_PACKAGES="
clang libclang-rt-14-dev lld libgtest-dev libgmock-dev googletest
iptables procps curl dnsutils microsocks tinyproxy iperf3 wrk redsocks
chromium xvfb openbox trayer xdotool wmctrl x11-utils imagemagick fonts-wqy-microhei
g++-mingw-w64-x86-64-posix wine64 dpkg-dev
"

case "${1:-test}" in
  run) PACKAGES=$RUN_PACKAGES ;;
  test)
    PACKAGES="$RUN_PACKAGES $TEST_PACKAGES"
    # The dashboard's browser tests run under Node. A Node build already on
    # PATH (with its own npm) is kept: Debian's npm would conflict with it.
    if ! command -v node >/dev/null 2>&1; then PACKAGES="$PACKAGES nodejs"; fi
    if ! command -v npm >/dev/null 2>&1; then PACKAGES="$PACKAGES npm"; fi
    ;;
  *)
    echo "usage: deps.sh [run|test]" >&2
    exit 2
    ;;
esac

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# Runs an apt-get command, again and again while another installation holds
# the package lock, for DEPS_LOCK_WAIT_SECS at most.
with_lock_wait() {
  waited=0
  limit=${DEPS_LOCK_WAIT_SECS:-600}
  poll=${DEPS_LOCK_POLL_SECS:-5}
  while :; do
    if out=$("$@" 2>&1); then
      [ -z "$out" ] || printf '%s\n' "$out"
      return 0
    fi
    case $out in
      *"Could not get lock"* | *"Unable to acquire the dpkg frontend lock"* | *"Unable to lock directory"*) ;;
      *)
        printf '%s\n' "$out" >&2
        return 1
        ;;
    esac
    if [ "$waited" -ge "$limit" ]; then
      printf '%s\n' "$out" >&2
      echo "deps.sh: the package lock was still held after $limit s" >&2
      return 1
    fi
    [ "$waited" -gt 0 ] || echo "deps.sh: another package installation holds the lock; waiting for it ($limit s at most)" >&2
    sleep "$poll"
    waited=$((waited + poll))
  done
}

echo "deps.sh: installing$missing"
export DEBIAN_FRONTEND=noninteractive
with_lock_wait $SUDO apt-get update -qq
# shellcheck disable=SC2086
with_lock_wait $SUDO apt-get install -y -qq --no-install-recommends $missing
