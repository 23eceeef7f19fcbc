#!/usr/bin/env bash
# End-to-end test of the engine under faults, in the namespaces of
# netns_lib.sh, with on the network side 203.0.113.10 (a server that answers
# "ok" and closes, port 7000) and 198.51.100.40 (a SOCKS5 "proxy" that accepts
# and never answers, port 1080):
#   1. another route to 128.0.0.0/1 takes precedence: compatibility mode, said
#      by the log and by /api/status, and no route of ours left;
#   2. clients of a silent proxy that give up get their descriptors back;
#   3. CHURN_COUNT (default 10,000) short connections: none fails, none is
#      taken for our own, and memory returns within 25 % of its baseline;
#   4. kill -9, then a restart and a clean stop: no route of ours is left.
# Root only. Usage: faults_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
CHURN_COUNT=${CHURN_COUNT:-10000}
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32 198.51.100.40/32
# Under AddressSanitizer the allocator is the sanitizer's, and freed blocks
# wait in its quarantine of up to 256 MB; without the quarantine the memory
# check still shows that nothing of ours keeps growing. (`make bench` runs
# this script with the release build and glibc's allocator.)
ENGINE_ENV="ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"

# Started by `ip netns exec` itself (not through a shell function), so that
# the pid kept is the server's own and the clean-up ends it.
ip netns exec "$NET_NS" python3 "$HERE/churn.py" serve 203.0.113.10 7000 &
PIDS+=($!)
ip netns exec "$NET_NS" python3 "$HERE/churn.py" silent 198.51.100.40 1080 &
PIDS+=($!)
wait_for 60 innet bash -c 'exec 3<>/dev/tcp/203.0.113.10/7000'
wait_for 60 innet bash -c 'exec 3<>/dev/tcp/198.51.100.40/1080'

{
    config_head
    cat <<'CONF'
  - tag: silent
    protocol:
      type: Socks5
      server: 198.51.100.40
      port: 1080
rules:
  - name: appS through the silent proxy
    applications: [appS]
    outbound: silent
CONF
} >"$WORK/config.yaml"
cp "$(command -v curl)" "$WORK/appS"

ROUTES_BEFORE=$(host_routes)
# The engine's TCP sockets (listeners and outbound connections). Descriptors
# of other kinds are left out on purpose: every run-time thread that looks up
# a connection's owner keeps a netlink socket of its own, and how many
# threads have done so by now is chance.
tcp_sockets() { inhost ss -Htanp | grep -c "pid=$ENGINE_PID," || true; }
sockets_at_most() { (( $(tcp_sockets) <= $1 )); }
# What the engine holds, for a failed check.
show_descriptors() {
    echo "descriptors of the engine:" >&2
    ls -l "/proc/$ENGINE_PID/fd" >&2 || true
    echo "its TCP sockets:" >&2
    inhost ss -tanp | grep "pid=$ENGINE_PID," >&2 || true
}
# <count> clients of the silent proxy that give up after 2 s.
silent_clients() {
    local clients=() i p
    for i in $(seq 1 "$1"); do
        ip netns exec "$HOST_NS" "$WORK/appS" -sS --max-time 2 -o /dev/null http://203.0.113.10:8080/ 2>/dev/null &
        clients+=($!)
    done
    for p in "${clients[@]}"; do wait "$p" || true; done
}
churn() { inhost python3 "$HERE/churn.py" client 203.0.113.10 7000 "$1" 32; }

# ---- 1. a route of someone else's takes precedence -----------------------------
inhost ip route add 128.0.0.0/1 via 192.0.2.1
ROUTES_WITH_VPN=$(host_routes)
start_engine
check "the log names the route that took precedence" \
    grep -q "分流路由 128.0.0.0/1 未生效.*128.0.0.0/1 via 192.0.2.1 dev veth-h" "$WORK/engine.log"
check "the log says the capture stays off" grep -q "保持兼容模式" "$WORK/engine.log"
check "the stack was not started" bash -c "! grep -q '协议栈已成功建立' '$WORK/engine.log'"
wait_for 60 inhost curl -sf http://127.0.0.1:9090/api/status || true
status=$(inhost curl -sS --max-time 30 http://127.0.0.1:9090/api/status || true)
check "/api/status says wintun_active false ($status)" eval '[[ $status == *"\"wintun_active\":false"* ]]'
check "no route of ours is left" eval '[[ "$(host_routes)" == "$ROUTES_WITH_VPN" ]]'
check "the engine stops" stop_engine INT
inhost ip route del 128.0.0.0/1 via 192.0.2.1

# ---- 2. a silent proxy and clients that give up --------------------------------
start_engine
check "capture is up" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"
churn 200 >/dev/null  # lazily made state first, so the baseline is the steady one
# A first round warms up whatever the proxy path makes once; the second is
# measured against what remains after the first.
sockets_idle=$(tcp_sockets)
silent_clients 50
wait_for 60 sockets_at_most $((sockets_idle + 2)) || true
sockets_before=$(tcp_sockets)
silent_clients 50
wait_for 60 sockets_at_most $((sockets_before + 2)) || true
sockets_after=$(tcp_sockets)
sockets_at_most $((sockets_before + 2)) || show_descriptors
check "TCP sockets return within 15 s of the clients leaving ($sockets_before -> $sockets_after)" \
    eval '(( sockets_after <= sockets_before + 2 ))'

# ---- 3. churn ------------------------------------------------------------------
# The baseline is taken once memory has settled after a first round of
# connections (closed connections linger in the stack for a few seconds).
churn 1000 >/dev/null
rss_before=$(settled_rss)
start=$SECONDS
result=$(churn "$CHURN_COUNT" || true)
echo "churn of $CHURN_COUNT connections: $result in $((SECONDS - start)) s"
check "every churned connection succeeds ($result)" eval '[[ $result == "ok $CHURN_COUNT failed 0" ]]'
own=$(grep -c "捕获到本进程自身发出的连接" "$WORK/engine.log" || true)
check "no captured connection is taken for our own ($own)" eval '(( own == 0 ))'
limit=$((rss_before * 125 / 100))
wait_for 60 bash -c "(( \$(awk '/^VmRSS:/ {print \$2}' /proc/$ENGINE_PID/status) <= $limit ))" || true
rss_after=$(rss_kib)
check "memory returns within 25 % of its baseline ($rss_before -> $rss_after KiB)" \
    eval '(( rss_after <= limit ))'

# ---- 4. kill -9, restart, clean stop --------------------------------------------
kill -KILL "$ENGINE_PID"
wait "$ENGINE_PID" || true
ENGINE_PID=
check "the killed engine left routes of ours behind" bash -c "[[ -n \"\$(ip netns exec $HOST_NS ip route show table all proto 142)\" ]]"
start_engine
check "the restarted engine captures" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"
check "it could add every route" bash -c "! grep -q '路由.*失败' '$WORK/engine.log'"
check "SIGTERM stops it" stop_engine TERM
check "no route of ours is left ($(ours | wc -l))" eval '[[ -z "$(ours)" ]]'
check "the routing table is as before" eval '[[ "$(host_routes)" == "$ROUTES_BEFORE" ]]'

netns_end
