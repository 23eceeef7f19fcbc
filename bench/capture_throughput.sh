#!/usr/bin/env bash
# Single-flow bulk throughput with iperf3, in the same run: (a) kernel to
# kernel over a veth pair, (b) through the engine's capture with the direct
# outbound, (c) through a trivial TUN-to-TUN packet forwarder (no TCP of
# ours); both directions. Root only; every namespace it makes is always
# deleted.
# Usage: bench/capture_throughput.sh <corvanta binary> [<tun_forwarder binary>]
# (the forwarder defaults to bench/tun_forwarder in the engine's build tree).
set -euo pipefail
ENGINE_BIN=$(realpath "$1")  # the engine runs from the work directory
FORWARDER_BIN=${2:-}
if [[ -z $FORWARDER_BIN ]]; then
    d=$(cd "$(dirname "$ENGINE_BIN")" && pwd)
    while [[ $d != / && ! -f $d/CMakeCache.txt ]]; do d=$(dirname "$d"); done
    FORWARDER_BIN=$d/bench/tun_forwarder
fi
[[ -x $FORWARDER_BIN ]] || { echo "no tun_forwarder at $FORWARDER_BIN" >&2; exit 2; }
TAG=cvb$$
H=${TAG}h
N=${TAG}n
FA=${TAG}a
FB=${TAG}b
WORK=$(mktemp -d /tmp/corvanta-bench.XXXXXX)
PIDS=()
cleanup() {
    set +e
    for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null; done
    sleep 0.5
    for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
    wait 2>/dev/null
    ip netns del "$H" 2>/dev/null
    ip netns del "$N" 2>/dev/null
    ip netns del "$FA" 2>/dev/null
    ip netns del "$FB" 2>/dev/null
    if [[ -n ${KEEP_WORK:-} ]]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$H"
ip netns add "$N"
ip link add veth-h netns "$H" type veth peer name veth-n netns "$N"
ip -n "$H" link set lo up
ip -n "$H" addr add 192.0.2.2/24 dev veth-h
ip -n "$H" link set veth-h up
ip -n "$H" route add default via 192.0.2.1
ip -n "$N" link set lo up
ip -n "$N" addr add 192.0.2.1/24 dev veth-n
ip -n "$N" link set veth-n up
ip -n "$N" addr add 203.0.113.10/32 dev lo

ip netns exec "$N" iperf3 -s -B 203.0.113.10 -p 5201 >/dev/null 2>&1 &
PIDS+=($!)
HERE=$(cd "$(dirname "$0")" && pwd)
ip netns exec "$N" python3 "$HERE/conn_probe.py" serve 203.0.113.10 7000 >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5

rate() {  # rate <client namespace> [iperf3 args] -> bits per second
    local ns=$1
    shift
    ip netns exec "$ns" timeout 60 iperf3 -c 203.0.113.10 -p 5201 -t 5 -J "$@" |
        python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))'
}
up_a=$(rate "$H")
down_a=$(rate "$H" -R)
conns_a=$(ip netns exec "$H" timeout 120 python3 "$HERE/conn_probe.py" rate 203.0.113.10 7000 2000)

# (c): client namespace FA and server namespace FB joined only by the
# forwarder's two TUN devices, addressed like the veth path.
ip netns add "$FA"
ip netns add "$FB"
ip -n "$FA" link set lo up
ip -n "$FB" link set lo up
"$FORWARDER_BIN" "$FA" cvfwd0 "$FB" cvfwd1 >"$WORK/forwarder.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do grep -q ready "$WORK/forwarder.log" && break; sleep 0.1; done
ip -n "$FA" link set cvfwd0 up
ip -n "$FA" addr add 192.0.2.2/24 dev cvfwd0
ip -n "$FA" route add 203.0.113.0/24 dev cvfwd0
ip -n "$FB" link set cvfwd1 up
ip -n "$FB" addr add 203.0.113.10/24 dev cvfwd1
ip -n "$FB" route add 192.0.2.0/24 dev cvfwd1
ip netns exec "$FB" iperf3 -s -B 203.0.113.10 -p 5201 >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5
up_c=$(rate "$FA")
down_c=$(rate "$FA" -R)

cat >"$WORK/config.yaml" <<'CONF'
tun: {name: cvbench0, address: 10.255.0.2/24, mtu: 1500, bypass_subnets: []}
dns: {fake_ip: true, fake_ip_pool: 198.18.0.0/15, upstream: []}
outbounds:
  - tag: direct
    protocol: {type: Direct}
rules: []
CONF
(cd "$WORK" && exec ip netns exec "$H" "$ENGINE_BIN" run --config "$WORK/config.yaml") >"$WORK/engine.log" 2>&1 &
ENGINE=$!
PIDS+=($ENGINE)
for _ in $(seq 100); do grep -q "核心引擎已就绪" "$WORK/engine.log" && break; sleep 0.1; done
# Without a ready engine (b) would quietly measure the kernel path again.
grep -q "核心引擎已就绪" "$WORK/engine.log" || { echo "engine did not start:" >&2; cat "$WORK/engine.log" >&2; exit 1; }
up_b=$(rate "$H")
down_b=$(rate "$H" -R)
conns_b=$(ip netns exec "$H" timeout 120 python3 "$HERE/conn_probe.py" rate 203.0.113.10 7000 2000)
idle_b=$(ip netns exec "$H" timeout 120 python3 "$HERE/conn_probe.py" idle 203.0.113.10 7000 500 "$ENGINE")

awk -v ua="$up_a" -v da="$down_a" -v ub="$up_b" -v db="$down_b" -v uc="$up_c" -v dc="$down_c" 'BEGIN {
    f = "%-8s (a) kernel %6.0f Mbit/s  (b) capture %6.0f Mbit/s  (c) TUN forwarder %6.0f Mbit/s  (b)/(a) %.2f  (b)/(c) %.2f\n"
    printf f, "upload", ua/1e6, ub/1e6, uc/1e6, ub/ua, ub/uc
    printf f, "download", da/1e6, db/1e6, dc/1e6, db/da, db/dc
}'
echo "connection set-up: (a) kernel $conns_a/s   (b) capture $conns_b/s"
echo "engine memory per idle captured connection: $idle_b bytes"
