#!/bin/sh
# The dashboard's browser tests:
#
#   tests/browser/run.sh <dashboard_host> <corvanta> <artifacts folder> [test files...]
#
# Installs playwright-core from the lock file when it is not there yet, then
# runs each test file with `node --test`, one after another (one browser at a
# time), inside a network namespace of its own that has only loopback, so
# nothing the page, the servers or the browser do can leave the machine. The
# namespace is removed on exit, also after a failure or SIGTERM; one that a
# run killed outright left is removed at the next start. Needs root.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 3 ] || { echo "usage: $0 <dashboard_host> <corvanta> <artifacts folder> [test files...]" >&2; exit 2; }
host=$(realpath "$1")
corvanta=$(realpath "$2")
artifacts=$3
shift 3

for tool in node npm ip; do
  command -v "$tool" >/dev/null 2>&1 || { echo "run.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
chromium=${CHROMIUM:-/usr/bin/chromium}
[ -x "$chromium" ] || { echo "run.sh: $chromium is missing (scripts/deps.sh installs chromium)" >&2; exit 1; }

# npm ci installs exactly what the lock file names; the stamp saves the
# download on later runs.
stamp="$here/node_modules/.corvanta-lock"
if ! cmp -s "$here/package-lock.json" "$stamp" 2>/dev/null; then
  (cd "$here" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error)
  cp "$here/package-lock.json" "$stamp"
fi

mkdir -p "$artifacts"
artifacts=$(realpath "$artifacts")

netns="$here/../../scripts/test-netns.sh"
"$netns" sweep
ns="corvanta-browser-$$"
"$netns" add "$ns" $$
# Whatever a failed test left running in the namespace (hosts, corvanta run,
# browsers) was started here: the namespace goes with those processes.
cleanup() {
  "$netns" del "$ns" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
ip netns exec "$ns" ip link set lo up

if [ $# -eq 0 ]; then
  set -- "$here"/*.test.js
fi

failed=""
for file in "$@"; do
  if ! ip netns exec "$ns" env \
      DASHBOARD_HOST="$host" CORVANTA_BIN="$corvanta" DASHBOARD_ARTIFACTS="$artifacts" CHROMIUM="$chromium" \
      node --test "$file"; then
    failed="$failed $(basename "$file")"
  fi
done

if [ -n "$failed" ]; then
  echo "run.sh: failed:$failed" >&2
  exit 1
fi
echo "run.sh: screenshots in $artifacts"
