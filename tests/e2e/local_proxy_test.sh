#!/usr/bin/env bash
# End-to-end test: a proxy outbound whose proxy runs on this computer. The
# engine (root) captures in the host namespace of netns_lib.sh; microsocks,
# run as root on 127.0.0.1:1080 there, is the outbound of every flow but its
# own (those go direct).
#
#   1. User `nobody` asks the fake-IP DNS for "127.0.0.1" and "localhost" and
#      posts /api/launch to the fake address: the outbound refuses the
#      target (a warning in the engine's log), microsocks is never asked and
#      the launch never runs, while an ordinary flow goes through it.
#   2. Bypass routes: microsocks holds a connection to a fake address (its
#      own connection into the adapter) and one to a real server; after a
#      reload of the outbounds there is a bypass route for the real server
#      and none into the fake-IP range; deleting the outbound removes its
#      route, and after the stop no route of ours (protocol 142) is left.
#
# Both namespaces, every process started here and every file are removed on
# every exit path. Root only. Usage: local_proxy_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32 198.51.100.53/32

start_web_server
echo "through the local proxy" >"$WORK/www/hello.txt"
# (Background processes start through `ip netns exec` itself, which becomes
# them: their pids are the ones cleanup ends.)
ip netns exec "$NET_NS" python3 "$HERE/dns_server.py" 198.51.100.53 53 held.test=203.0.113.10 &
PIDS+=($!)
# A server that keeps every connection open, for microsocks' peers.
ip netns exec "$NET_NS" python3 -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("203.0.113.10", 9000))
s.listen(16)
held = []
while True:
    held.append(s.accept())
' &
PIDS+=($!)
ip netns exec "$HOST_NS" microsocks -i 127.0.0.1 -p 1080 2>"$WORK/microsocks.log" &
PIDS+=($!)

{
    config_head
    cat <<'CONF'
  - tag: local-socks
    protocol:
      type: Socks5
      server: 127.0.0.1
      port: 1080
rules:
  - name: 本机代理自身直连
    applications: [microsocks]
    outbound: direct
  - name: 其余经由本机代理
    applications: null
    target_ips: null
    domains: null
    ports: null
    outbound: local-socks
CONF
} >"$WORK/config.yaml"

# The program nobody asks for: it records the user it runs as.
mkdir -m 0777 "$WORK/shared"
printf '#!/bin/sh\nid -u > "$0.tmp" && mv "$0.tmp" "$0.uid"\n' >"$WORK/shared/record-uid.sh"
chmod 0755 "$WORK/shared/record-uid.sh"
RECORD=$WORK/shared/record-uid.sh.uid
LAUNCH_BODY="{\"app\":\"$WORK/shared/record-uid.sh\",\"url\":\"http://example.invalid/\"}"

as_nobody() { inhost setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
api() {  # api <path> [curl args...]: the engine's control API in the host namespace
    local path=$1
    shift
    inhost curl -sS --max-time 30 "$@" "http://127.0.0.1:9090$path"
}
proxy_asked() { grep -c "connected to" "$WORK/microsocks.log" || true; }
# The host routes through the physical card that carry our mark.
bypass_hosts() { inhost ip -4 route show proto 142 | awk '$2 == "via" {print $1}'; }

wait_for 10 innet dig +short +time=1 +tries=1 @198.51.100.53 held.test
wait_for 10 innet bash -c 'exec 3<>/dev/tcp/203.0.113.10/9000'
wait_for 10 inhost bash -c 'exec 3<>/dev/tcp/127.0.0.1/1080'

start_engine
check "capture is up" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"

# ---- 1. nobody's launch relayed through the local proxy
body=$(as_nobody timeout 60 curl -sS --max-time 50 http://203.0.113.10:8080/hello.txt || true)
check "an ordinary flow goes through the local proxy ($body)" \
    eval '[[ $body == "through the local proxy" ]] && grep -q "connected to 203.0.113.10:8080" "$WORK/microsocks.log"'
asked_before=$(proxy_asked)
for name in 127.0.0.1 localhost; do
    fake=$(as_nobody timeout 10 dig +short +time=3 +tries=2 @10.255.0.1 "$name" A || true)
    check "the fake-IP DNS gives nobody a fake address for $name ($fake)" eval '[[ $fake == 198.1[89].* ]]'
    reply=$(as_nobody timeout 20 curl -sS --max-time 15 -H "Host: 127.0.0.1:9090" --data-binary "$LAUNCH_BODY" \
        "http://$fake:9090/api/launch" 2>&1 || true)
    check "a launch relayed to $name through the local proxy gets no reply (${reply:0:80})" \
        eval '[[ $reply != *"success"* ]]'
    check "the local proxy outbound refuses $name" \
        grep -q "拦截到经由本机代理 \[127.0.0.1:1080\] 指向本机的请求: $name:9090，已拒绝" "$WORK/engine.log"
done
check "the local proxy was never asked for this computer" eval '[[ $(proxy_asked) == "$asked_before" ]]'
if wait_for 3 test -e "$RECORD"; then fail "the relayed launch never runs"; else pass "the relayed launch never runs"; fi

# ---- 2. bypass routes for the local proxy's peers
fake=$(inhost timeout 10 dig +short +time=3 +tries=2 @10.255.0.1 held.test A || true)
check "held.test has a fake address ($fake)" eval '[[ $fake == 198.1[89].* ]]'
# Connections held through microsocks: one to the fake address (it enters
# the adapter and goes direct from there), one to the real server. The
# clients read a pipe that this script holds open, so they send nothing and
# never end by themselves.
mkfifo "$WORK/quiet"
exec 3<>"$WORK/quiet"
for target in "$fake" 203.0.113.10; do
    ip netns exec "$HOST_NS" curl -sS --socks5 127.0.0.1:1080 "telnet://$target:9000" <"$WORK/quiet" >/dev/null 2>&1 &
    PIDS+=($!)
done
check "microsocks holds both" wait_for 20 eval \
    '[[ $(grep -c "connected to .*:9000" "$WORK/microsocks.log") -ge 2 ]]'

saved=$(api /api/proxies/save -H 'Content-Type: application/json' \
    -d '{"tag":"local-socks","server":"127.0.0.1","port":1080,"protocol":"socks5"}' || true)
check "saving the outbound reloads the outbounds ($saved)" eval '[[ $saved == *"\"success\":true"* ]]'
check "the local proxy's peers were looked up" \
    grep -q "根据出站配置 \[local-socks\] (本地端口 1080) 动态探测到上游远端 VPS: \[.*$fake" "$WORK/engine.log"
check "the real server got its bypass route" eval '[[ $(bypass_hosts) == *203.0.113.10* ]]'
check "no bypass route goes into the fake-IP range ($(bypass_hosts | tr '\n' ' '))" \
    eval '! bypass_hosts | grep -q "^198\.1[89]\."'
check "the fake address is said to be skipped" grep -q "不为 $fake 添加直连旁路路由" "$WORK/engine.log"

deleted=$(api /api/proxies/delete -H 'Content-Type: application/json' -d '{"tag":"local-socks"}' || true)
check "deleting the outbound is answered ($deleted)" eval '[[ $deleted == *"\"success\":true"* ]]'
check "and its bypass route goes with it" eval '[[ $(bypass_hosts) != *203.0.113.10* ]]'

check "SIGINT stops the engine" stop_engine INT
left=$(inhost ip route show proto 142)
check "no route of ours is left after the stop (${left})" test -z "$left"
netns_end
