#!/usr/bin/env bash
# What the control API's routes cost the service while other processes hold
# many descriptors, as the service's own CPU time (utime + stime from
# /proc/<pid>/stat) per request: GET /api/status, /api/flows and
# /api/traffic/stats (what an open dashboard polls), /api/processes (shown
# for reference: the dashboard asks for it on demand), and the change routes
# POST /api/system/theme and a rule save (POST /api/rules), which check that
# the request is not relayed; then the share of a core that an open
# dashboard takes (status every 1.5 s, traffic every 2.5 s, the connections
# view every 2 s) and what the service takes idle. Printed as a table
# against the aims (at most 15 ms per request, at most 2 % of a core).
#
# Everything runs in a network namespace of its own: `corvanta run` (the
# capture finds no default route there and stays in compatibility mode),
# microsocks on 127.0.0.1:1080 as the local proxy of the outbound
# "local-socks" (so the relay check has a listener to look at), and four
# helper processes that hold DESCRIPTORS descriptors between them: TCP
# connections on loopback (CONNECTIONS, both ends held), Unix socket pairs
# and open files. The namespace keeps no TIME-WAIT sockets (below).
#
# Then the same routes again while four more helpers hold FOREIGN_SOCKETS
# connected TCP sockets (loopback connections, both ends) in a second
# namespace: none of them is the service's to list, but the kernel keeps
# the connections of every namespace in one table, which a read of the
# service's own walks whole.
#
# Root only. The namespace, every process started here and the work folder
# are removed on exit, also on failure.
# Usage: bench/api_cost_bench.sh [<build dir>]   (default build/release)
# Environment: ENGINE_BIN (the corvanta measured; default
# <build>/src/apps/corvanta), BASE_BIN (another corvanta measured first in
# the same run, a build of an older commit say: the table then shows both),
# DESCRIPTORS (default 20000), CONNECTIONS (default 200), FOREIGN_SOCKETS
# (default 36000; 0 leaves that case out), REQUESTS (per route, default
# 200), DASHBOARD_SECS (default 30), KEEP_WORK=1 (keep the logs).
set -euo pipefail
BUILD=$(realpath "${1:-build/release}")
ENGINE_BIN=$(realpath "${ENGINE_BIN:-$BUILD/src/apps/corvanta}")
BASE_BIN=${BASE_BIN:+$(realpath "$BASE_BIN")}
DESCRIPTORS=${DESCRIPTORS:-20000}
CONNECTIONS=${CONNECTIONS:-200}
FOREIGN_SOCKETS=${FOREIGN_SOCKETS:-36000}
REQUESTS=${REQUESTS:-200}
DASHBOARD_SECS=${DASHBOARD_SECS:-30}
HERE=$(cd "$(dirname "$0")" && pwd)
HELPERS=4
for b in "$ENGINE_BIN" ${BASE_BIN:+"$BASE_BIN"}; do
    [[ -x $b ]] || { echo "missing program $b (build the release preset)" >&2; exit 2; }
done
for p in microsocks python3 curl; do
    command -v "$p" >/dev/null || { echo "missing $p (scripts/deps.sh installs it)" >&2; exit 2; }
done
[[ $(id -u) == 0 ]] || { echo "api_cost_bench.sh needs root (it makes a network namespace)" >&2; exit 2; }

NS=cvapi$$
FOREIGN_NS=cvapix$$
NETNS=$HERE/../scripts/test-netns.sh
WORK=$(mktemp -d /tmp/corvanta-api-bench.XXXXXX)
PIDS=()
ENGINE=
cleanup() {
    set +e
    for p in "${PIDS[@]}" $ENGINE; do kill -INT "$p" 2>/dev/null; done
    sleep 0.5
    for p in "${PIDS[@]}" $ENGINE; do kill -KILL "$p" 2>/dev/null; done
    wait 2>/dev/null
    "$NETNS" del "$NS"
    "$NETNS" del "$FOREIGN_NS"
    if [[ -n ${KEEP_WORK:-} ]]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_for <seconds> <command...>: polls the command until it succeeds.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

"$NETNS" sweep
"$NETNS" add "$NS" $$
ip -n "$NS" link set lo up
# The namespace keeps no TIME-WAIT sockets: the service closes each API
# connection first, so the benchmark's thousands of requests would
# otherwise add hundreds of connections to what the routes list.
ip netns exec "$NS" sysctl -q -w net.ipv4.tcp_max_tw_buckets=0

cat >"$WORK/config.yaml" <<'CONF'
tun:
  name: cvapi0
  address: 10.255.0.2/24
  mtu: 1500
  bypass_subnets: []
dns:
  fake_ip: true
  fake_ip_pool: 198.18.0.0/15
  upstream: []
outbounds:
  - tag: direct
    protocol:
      type: Direct
  - tag: local-socks
    protocol:
      type: Socks5
      server: 127.0.0.1
      port: 1080
rules:
  - name: bench
    applications: ["bench-app"]
    outbound: direct
  - name: browsers
    applications: ["python3"]
    outbound: local-socks
  - name: Default
    outbound: direct
CONF
cp "$WORK/config.yaml" "$WORK/config.start"

# start_holders <namespace> <name> <descriptors> <connections>: HELPERS
# processes that hold that many each (hold_descriptors.py), once all are
# ready.
start_holders() {
    local ns=$1 name=$2 i
    for ((i = 0; i < HELPERS; i++)); do
        ip netns exec "$ns" python3 "$HERE/hold_descriptors.py" "$3" "$4" >"$WORK/$name-$i.out" 2>&1 &
        PIDS+=($!)
    done
    for ((i = 0; i < HELPERS; i++)); do
        wait_for 300 grep -q ready "$WORK/$name-$i.out" ||
            { echo "$name helper $i did not get ready:" >&2; cat "$WORK/$name-$i.out" >&2; exit 1; }
    done
}

ip netns exec "$NS" microsocks -i 127.0.0.1 -p 1080 >"$WORK/microsocks.log" 2>&1 &
PIDS+=($!)
start_holders "$NS" holder $((DESCRIPTORS / HELPERS)) $((CONNECTIONS / HELPERS))
held=0
for p in "${PIDS[@]:1}"; do held=$((held + $(ls "/proc/$p/fd" | wc -l))); done
echo "helpers hold $held descriptors ($CONNECTIONS TCP connections on loopback, both ends)"

API=http://127.0.0.1:9090
# measure <label> <binary>: starts the service, runs the client, stops it;
# the figures land in $WORK/<label>.txt.
measure() {
    local label=$1 bin=$2
    cp "$WORK/config.start" "$WORK/config.yaml"
    (cd "$WORK" && exec ip netns exec "$NS" "$bin" run --config "$WORK/config.yaml") >"$WORK/engine-$label.log" 2>&1 &
    ENGINE=$!
    if ! wait_for 60 ip netns exec "$NS" curl -sf -o /dev/null "$API/api/status"; then
        echo "the $label service did not answer; its log:" >&2
        tail -n 30 "$WORK/engine-$label.log" >&2
        exit 1
    fi
    local count
    count=$(ip netns exec "$NS" curl -s "$API/api/status" | sed -n 's/.*"active_flows_count":\([0-9]*\).*/\1/p')
    echo "$label: $bin (pid $ENGINE), $count connections counted"
    ip netns exec "$NS" python3 "$HERE/api_cost_client.py" "$ENGINE" "$API" "$REQUESTS" "$DASHBOARD_SECS" \
        >"$WORK/$label.txt"
    kill -INT "$ENGINE"
    local deadline=$((SECONDS + 30))
    while kill -0 "$ENGINE" 2>/dev/null; do
        ((SECONDS < deadline)) || { kill -KILL "$ENGINE"; break; }
        sleep 0.1
    done
    wait "$ENGINE" 2>/dev/null || true
    ENGINE=
}

[[ -z $BASE_BIN ]] || measure before "$BASE_BIN"
measure after "$ENGINE_BIN"

if ((FOREIGN_SOCKETS > 0)); then
    "$NETNS" add "$FOREIGN_NS" $$
    ip -n "$FOREIGN_NS" link set lo up
    # Connections only (both ends and the listener), nothing else.
    per_helper=$((FOREIGN_SOCKETS / 2 / HELPERS))
    start_holders "$FOREIGN_NS" foreign $((2 * per_helper + 1)) "$per_helper"
    foreign=$(ip netns exec "$FOREIGN_NS" ss -Htn state connected | wc -l)
    echo "a second namespace holds $foreign connected TCP sockets"
    [[ -z $BASE_BIN ]] || measure before-foreign "$BASE_BIN"
    measure after-foreign "$ENGINE_BIN"
fi

figure() { awk -v k="$2" '$1 == k { print $2 }' "$WORK/$1.txt"; }
# table <suffix> <heading>: the figures of one case, before and after.
table() {
    local suffix=$1
    echo
    echo "$2 ($REQUESTS requests per route; dashboard and idle over ${DASHBOARD_SECS} s)"
    printf '%-34s %12s %12s %10s\n' "" "before" "after" "aim"
    row() {  # row <title> <key> <unit> <aim>
        local before=-
        [[ -z $BASE_BIN ]] || before="$(figure "before$suffix" "$2") $3"
        printf '%-34s %12s %12s %10s\n' "$1" "$before" "$(figure "after$suffix" "$2") $3" "$4"
    }
    row "GET /api/system/info (any request)" info ms ""
    row "GET /api/status" status ms "<= 15 ms"
    row "GET /api/flows" flows ms "<= 15 ms"
    row "GET /api/traffic/stats" traffic ms "<= 15 ms"
    row "GET /api/processes (not polled)" processes ms ""
    row "POST /api/system/theme" theme ms "<= 15 ms"
    row "POST /api/rules (rule save)" rule_save ms "<= 15 ms"
    row "open dashboard" dashboard "%" "<= 2 %"
    row "idle" idle "%" ""
}
table "" "the service's CPU with $held descriptors held by other processes"
((FOREIGN_SOCKETS == 0)) ||
    table -foreign "the same with $foreign connected TCP sockets held in another network namespace besides"
