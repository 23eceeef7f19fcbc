#!/bin/sh
# Installs every Debian package that the build, the service and the tests need.
# Idempotent: packages already present are not touched, so repeated runs are quick.
set -eu

PACKAGES="
build-essential cmake pkg-config ccache clang libclang-rt-14-dev
libasio-dev libyaml-dev nlohmann-json3-dev libfmt-dev libspdlog-dev libcli11-dev nettle-dev
unicode-data
libgtest-dev libgmock-dev libbenchmark-dev
python3 iproute2 iptables procps curl dnsutils microsocks tinyproxy iperf3 wrk redsocks
libglib2.0-bin gsettings-desktop-schemas
chromium libgtk-3-dev libwebkit2gtk-4.1-dev xvfb openbox trayer xdotool wmctrl x11-utils imagemagick
fonts-wqy-microhei
g++-mingw-w64-x86-64-posix wine64 dpkg-dev googletest
"
# The dashboard's browser tests run under Node. A Node build already on PATH
# (with its own npm) is kept: Debian's npm would conflict with it.
if ! command -v node >/dev/null 2>&1; then PACKAGES="$PACKAGES nodejs"; fi
if ! command -v npm >/dev/null 2>&1; then PACKAGES="$PACKAGES npm"; fi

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

echo "deps.sh: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
