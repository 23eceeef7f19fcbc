#!/usr/bin/env bash
# Runs the shell snippets of README.md that are marked runnable (a line
# "<!-- runnable -->" right before a ```sh block, both indented alike in a list), one after another, in the
# order they stand there, as a user would paste them: as root, from a copy
# of the project folder (config.yaml and the programs at the paths the README
# names), all inside one network namespace that this script makes. The
# README's own namespaces ("cvdemo", "cvdemo-net") are renamed per run so
# that runs side by side never meet. A snippet that ends with a non-zero
# status fails the test, and so does one that leaves the namespace the
# snippets run in (the user's host) with other routes, routing rules,
# addresses, firewall rules or network sysctls than it had before the first:
# the namespace recipe must touch only namespaces it makes.
#
# The namespace, the renamed demo namespace's files, the recipe's proxy
# account, every process the snippets started (by the pid files they write)
# and the work folder go on every exit path. Root only.
# Usage: readme_test.sh <README.md> <corvanta> <corvanta-agent>
set -euo pipefail

README=$1
CORVANTA_BIN=$2
AGENT_BIN=$3
TAG=cvr$$
OUTER=${TAG}o
DEMO=${TAG}
WORK=
NETNS=$(dirname "$0")/../../scripts/test-netns.sh

cleanup() {
    set +e
    if [[ -n $WORK ]]; then
        for f in "$WORK"/project/*.pid; do
            [[ -f $f ]] && kill -KILL "$(cat "$f")" 2>/dev/null
        done
    fi
    # The recipe's proxy account, if a snippet failed before the take-down
    # removed it (renamed per run like the namespaces).
    if id -u "$DEMO-socks" >/dev/null 2>&1; then
        for _ in $(seq 50); do userdel "$DEMO-socks" 2>/dev/null && break; sleep 0.2; done
    fi
    "$NETNS" del "$OUTER"
    # The demo namespace was mounted inside the test's own mount namespace
    # only; here its name is a plain file.
    rm -f "/run/netns/$DEMO" "/run/netns/$DEMO-net"
    rm -rf "/etc/netns/$DEMO"
    [[ -n $WORK ]] && rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ $(id -u) -ne 0 ]]; then
    echo "readme_test.sh: needs root" >&2
    exit 77
fi
"$NETNS" sweep

WORK=$(mktemp -d /tmp/corvanta-readme.XXXXXX)
mkdir -p "$WORK/project/build/release/src/apps" "$WORK/snippets"
ln -s "$CORVANTA_BIN" "$WORK/project/build/release/src/apps/corvanta"
ln -s "$AGENT_BIN" "$WORK/project/build/release/src/apps/corvanta-agent"
cp "$(dirname "$README")/config.yaml" "$WORK/project/config.yaml"

# The marked blocks, one file each, with the demo namespace renamed.
awk -v dir="$WORK/snippets" -v demo="$DEMO" '
    /^[ \t]*<!-- runnable -->$/ { marked = 1; next }
    marked && /^[ \t]*```sh$/ {
        n++; file = sprintf("%s/%02d.sh", dir, n); inside = 1; marked = 0
        match($0, /^[ \t]*/); indent = RLENGTH; next
    }
    inside && /^[ \t]*```$/ { inside = 0; close(file); next }
    inside { line = substr($0, indent + 1); gsub(/cvdemo/, demo, line); print line > file; next }
    { marked = 0 }
' "$README"
count=$(find "$WORK/snippets" -name '*.sh' | wc -l)
if [[ $count -lt 5 ]]; then
    echo "FAIL: only $count runnable snippets found in $README" >&2
    exit 1
fi

"$NETNS" add "$OUTER" $$
ip -n "$OUTER" link set lo up

# One shell for all snippets: the demo namespace that a snippet adds is
# mounted in this shell's mount namespace, where the later snippets find it.
cat >"$WORK/driver.sh" <<'DRIVER'
set -u
failures=0
# The host's network state as the snippets could change it (without the
# firewall's packet counters).
host_state() {
    ip -4 route show table all
    ip -6 route show table all
    ip -4 rule
    ip -6 rule
    ip -o addr
    if command -v iptables-save >/dev/null; then iptables-save | grep -v '^#' | sed 's/\[[0-9]*:[0-9]*\]$//'; fi
    sysctl -a 2>/dev/null | grep '^net\.ipv[46]\.'
}
host_state >"$1/host.before"
for s in "$1"/snippets/*.sh; do
    echo "---- $(basename "$s"):"
    sed 's/^/    | /' "$s"
    (cd "$1/project" && timeout 60 sh -eu "$s") >"$s.out" 2>&1
    rc=$?
    if [ "$rc" -eq 0 ]; then
        echo "PASS: $(basename "$s")"
    else
        echo "FAIL: $(basename "$s") (status $rc)" >&2
        sed 's/^/    > /' "$s.out" >&2
        failures=$((failures + 1))
    fi
    host_state >"$s.host"
    if ! diff -u "$1/host.before" "$s.host" >"$s.host.diff"; then
        echo "FAIL: $(basename "$s") changed the host's network state:" >&2
        sed 's/^/    ! /' "$s.host.diff" >&2
        failures=$((failures + 1))
    fi
done
exit "$failures"
DRIVER
status=0
ip netns exec "$OUTER" bash "$WORK/driver.sh" "$WORK" || status=$?

# The bundled configuration matches both names of each browser.
for process in chrome.exe chromium firefox.exe firefox-esr; do
    printed=$("$CORVANTA_BIN" test-rule -p "$process" -c "$WORK/project/config.yaml")
    if [[ $printed != *"出站动作: [local-socks]"* ]]; then
        echo "FAIL: config.yaml does not send $process through local-socks" >&2
        status=1
    fi
done
exit "$status"
