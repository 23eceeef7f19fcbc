#!/usr/bin/env bash
# End-to-end test: a proxy outbound whose proxy runs on this computer. The
# engine (root) captures in the host namespace of netns_lib.sh; microsocks,
# run as root on 127.0.0.1:1080 there, is the outbound of every flow that no
# other rule takes, and no rule names microsocks itself.
#
#   1. POST /api/proxies/test of an address that is no node goes out by the
#      physical card: a closed port is reported closed, a silent listening
#      one as reached but no SOCKS5 proxy, and neither probe enters the
#      capture; `corvanta test-proxy` of a proxy on the network side reaches
#      it by the physical card too.
#   2. User `nobody` asks the fake-IP DNS for "127.0.0.1" and "localhost" and
#      posts /api/launch to the fake address: the outbound refuses the
#      target (a warning in the engine's log), microsocks is never asked and
#      the launch never runs, while an ordinary flow goes through it.
#   3. What the proxy is connected to changes nothing for anyone else:
#      nobody holds connections through microsocks (to 203.0.113.66, and to
#      a fake address), and root saves an unrelated outbound. The proxy gets
#      no bypass route (only the unrelated remote node does, and it goes
#      with its outbound); a program ruled to `block` still cannot reach
#      203.0.113.66, one ruled to the proxy goes through it, and the proxy's
#      own upstream connections are captured and sent direct, once each (no
#      loop into the proxy).
#   4. Once microsocks has gone, a flow sent to it fails with one warning
#      that names the outbound; after the stop no route of ours (protocol
#      142) is left.
#
# Both namespaces, every process started here and every file are removed on
# every exit path. Root only. Usage: local_proxy_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32 203.0.113.66/32 198.51.100.53/32

start_web_server
echo "through the local proxy" >"$WORK/www/hello.txt"
bg_innet python3 "$HERE/http_server.py" 203.0.113.66 8080 "$WORK/www" "$WORK/peers66.log"
bg_innet python3 "$HERE/dns_server.py" 198.51.100.53 53 held.test=203.0.113.10
# Servers that keep every connection open, for microsocks' peers.
for address in 203.0.113.10 203.0.113.66; do
    bg_innet python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 9000))
s.listen(16)
held = []
while True:
    held.append(s.accept())
' "$address"
done
bg_inhost microsocks -i 127.0.0.1 -p 1080 2>"$WORK/microsocks.log"
MICROSOCKS_PID=$!
# A proxy on the network side, for `corvanta test-proxy`.
bg_innet microsocks -i 203.0.113.66 -p 1081 2>"$WORK/far-socks.log"

{
    config_head
    socks_outbound local-socks 1080
    cat <<'CONF'
rules:
  - name: curl 不得访问 203.0.113.66
    applications: [curl]
    target_ips: [203.0.113.66]
    outbound: block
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

proxy_asked() { grep -c "connected to" "$WORK/microsocks.log" || true; }
asked_for() { grep -c "connected to $1\$" "$WORK/microsocks.log" || true; }
# The host routes (no prefix length) through the physical card that carry
# our mark.
bypass_hosts() { inhost ip -4 route show proto 142 | awk '$2 == "via" && $1 !~ /\// {print $1}'; }
captured() { grep -E "\[TUN\] 捕获连接: 进程=\[$1\] .* -> 目标 \[$2\] \| 命中规则: \[$3\] -> 转发: \[$4\]" "$WORK/engine.log"; }

wait_for 60 innet dig +short +time=1 +tries=1 @198.51.100.53 held.test
for address in 203.0.113.10 203.0.113.66; do
    wait_for 60 innet bash -c "exec 3<>/dev/tcp/$address/9000"
    wait_for 60 innet bash -c "exec 3<>/dev/tcp/$address/8080"
done
wait_for 60 inhost bash -c 'exec 3<>/dev/tcp/127.0.0.1/1080'
wait_for 60 innet bash -c 'exec 3<>/dev/tcp/203.0.113.66/1081'

start_engine
check "capture is up" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"
check "the local proxy gets no route, and the log says why" grep -q \
    "出站配置 \[local-socks\] 的代理运行在本机 (本地端口 1080): 该代理进程自身发出的连接在引擎内直连，不添加旁路路由" \
    "$WORK/engine.log"

# ---- 1. the one-endpoint probe goes out by the physical card
closed=$(api /api/proxies/test -d '{"server":"203.0.113.10","port":9,"protocol":"socks5"}' || true)
check "a closed port is reported closed ($closed)" \
    eval '[[ $closed == "{\"success\":false,\"latency_ms\":0.0,\"message\":\"连接被拒绝: "* ]]'
open=$(api /api/proxies/test -d '{"server":"203.0.113.10","port":9000,"protocol":"socks5"}' || true)
check "a listening port that never answers is reached, and is no proxy ($open)" \
    eval '[[ $open == "{\"success\":false,\"latency_ms\":0.0,\"message\":\"1.5 秒内未收到 SOCKS5 握手回复: "* ]]'
check "neither probe entered the capture" eval \
    '! grep -q "捕获到本进程自身发出的连接\|目标 \[203.0.113.10:9\]" "$WORK/engine.log"'
# `corvanta test-proxy` beside the running capture: it reaches the proxy
# itself, by the physical card, not the capture (which would take it through
# local-socks to the same proxy and seem to work).
tested=$(inhost timeout 30 "$ENGINE_BIN" test-proxy -s 203.0.113.66 -p 1081 2>&1 || true)
check "test-proxy reaches the far proxy (${tested: -60})" eval '[[ $tested == *"连接正常，握手成功！"* ]]'
check "test-proxy's connection was not captured" eval '! grep -q "目标 \[203.0.113.66:1081\]" "$WORK/engine.log"'

# ---- 2. nobody's launch relayed through the local proxy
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

# ---- 3. what nobody holds through the proxy changes nothing for others
fake=$(inhost timeout 10 dig +short +time=3 +tries=2 @10.255.0.1 held.test A || true)
check "held.test has a fake address ($fake)" eval '[[ $fake == 198.1[89].* ]]'
# nobody's connections held through microsocks: one to 203.0.113.66, one to
# the fake address (microsocks' own connection to it enters the adapter).
# The clients read a pipe that this script holds open, so they send nothing
# and never end by themselves.
mkfifo "$WORK/quiet"
exec 3<>"$WORK/quiet"
for target in 203.0.113.66 "$fake"; do
    bg_as_nobody curl -sS --socks5 127.0.0.1:1080 "telnet://$target:9000" <"$WORK/quiet" >/dev/null 2>&1
done
check "microsocks holds both for nobody" wait_for 20 eval \
    '[[ $(grep -c "connected to .*:9000" "$WORK/microsocks.log") -ge 2 ]]'
check "microsocks' own connection to 203.0.113.66 was captured and sent direct" wait_for 20 \
    captured microsocks 203.0.113.66:9000 本地代理自身上游直连 direct

saved=$(api /api/proxies/save -H 'Content-Type: application/json' \
    -d '{"tag":"unrelated","server":"198.51.100.77","port":1080,"protocol":"socks5"}' || true)
check "saving an unrelated outbound reloads the outbounds ($saved)" eval '[[ $saved == *"\"success\":true"* ]]'
check "the reload says again that the local proxy gets no route" eval \
    '[[ $(grep -c "出站配置 \[local-socks\] 的代理运行在本机" "$WORK/engine.log") -ge 2 ]]'
check "the only host route is the unrelated node's ($(bypass_hosts | tr '\n' ' '))" \
    eval '[[ $(bypass_hosts) == 198.51.100.77 ]]'

code=$(as_nobody curl -sS -o /dev/null -w '%{http_code}' --max-time 20 http://203.0.113.66:8080/hello.txt || true)
check "a program ruled to block still cannot reach 203.0.113.66 (HTTP $code)" eval '[[ $code == 000 ]]'
check "and its flow was captured and blocked" \
    captured curl 203.0.113.66:8080 "curl 不得访问 203.0.113.66" block

asked_before=$(asked_for 203.0.113.66:8080)
body=$(as_nobody timeout 60 wget -q -O - --timeout=30 --tries=1 http://203.0.113.66:8080/hello.txt || true)
check "a program ruled to the proxy reaches 203.0.113.66 ($body)" eval '[[ $body == "through the local proxy" ]]'
check "through the proxy" captured wget 203.0.113.66:8080 其余经由本机代理 local-socks
check "whose own connection went direct" captured microsocks 203.0.113.66:8080 本地代理自身上游直连 direct
check "and the proxy was asked once, not in a loop ($(asked_for 203.0.113.66:8080) times)" \
    eval '[[ $(asked_for 203.0.113.66:8080) -eq $((asked_before + 1)) ]]'
check "the web server saw one request" eval '[[ $(grep -c " /hello.txt$" "$WORK/peers66.log") -eq 1 ]]'

deleted=$(api /api/proxies/delete -H 'Content-Type: application/json' -d '{"tag":"unrelated"}' || true)
check "deleting the unrelated outbound is answered ($deleted)" eval '[[ $deleted == *"\"success\":true"* ]]'
check "and its host route goes with it; none is left ($(bypass_hosts | tr '\n' ' '))" \
    eval '[[ -z $(bypass_hosts) ]]'

# ---- 4. a proxy that has gone is told about, naming the outbound
kill -KILL "$MICROSOCKS_PID"
wait "$MICROSOCKS_PID" 2>/dev/null || true
body=$(as_nobody timeout 60 wget -q -O - --timeout=30 --tries=1 http://203.0.113.10:8080/hello.txt || true)
check "a flow sent to the proxy that has gone fails (${body:0:40})" test -z "$body"
check "with a warning naming the outbound" wait_for 10 grep -q \
    "代理出站 \[local-socks\] 未能建立连接: 连接 SOCKS5 代理服务器 127.0.0.1:1080 失败: " "$WORK/engine.log"

check "SIGINT stops the engine" stop_engine INT
left=$(inhost ip route show proto 142)
check "no route of ours is left after the stop (${left})" test -z "$left"
netns_end
