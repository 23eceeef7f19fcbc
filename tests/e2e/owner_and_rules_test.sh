#!/usr/bin/env bash
# End-to-end test of what a new user met, in the namespaces of netns_lib.sh,
# with copies of curl named as the rules say:
#   1. short flows name their owner: appZ blocked by a domain rule, and appW
#      whose destination refuses, are logged and counted as appZ and appW,
#      not as "System", every time;
#   2. an assignment through the control API lands in front of a last rule
#      without criteria (as the bundled config.yaml ends), so it applies;
#   3. a rule naming an outbound that does not exist is warned about at
#      load, by `test-rule` and on a rule edit, with where its traffic goes
#      (the first proxy outbound), and it does go there;
#   4. a download that went direct is still shown with the rule and
#      outbound the engine gave it after its program is assigned to the
#      proxy, and its bytes still count as direct.
# On the network side: 203.0.113.10 (web, port 8080), 198.51.100.53 (DNS),
# 198.51.100.20 (SOCKS5, microsocks). Root only.
# Usage: owner_and_rules_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32 198.51.100.53/32 198.51.100.20/32

start_web_server
echo "hello" >"$WORK/www/hello.txt"
ip netns exec "$NET_NS" python3 "$HERE/dns_server.py" 198.51.100.53 53 blocked.test=203.0.113.10 &
PIDS+=($!)
ip netns exec "$NET_NS" microsocks -i 198.51.100.20 -p 1080 -b 198.51.100.20 >"$WORK/microsocks.log" 2>&1 &
PIDS+=($!)

{
    config_head
    cat <<'CONF'
  - tag: socks
    protocol:
      type: Socks5
      server: 198.51.100.20
      port: 1080
  - tag: block
    protocol:
      type: Block
rules:
  - name: 屏蔽 blocked.test
    domains: [blocked.test]
    outbound: block
  - name: appQ 的错字出站
    applications: [appQ]
    outbound: blokc
  - name: 默认直连
    applications: null
    target_ips: null
    domains: null
    ports: null
    outbound: direct
CONF
} >"$WORK/config.yaml"
for name in appZ appW appY appQ; do cp "$(command -v curl)" "$WORK/$name"; done

wait_for 60 innet dig +short +time=1 +tries=1 @198.51.100.53 blocked.test
wait_for 60 innet bash -c 'exec 3<>/dev/tcp/203.0.113.10/8080'
wait_for 60 innet bash -c 'exec 3<>/dev/tcp/198.51.100.20/1080'

fetch() {  # fetch <client> <url>
    inhost timeout 60 "$1" -sS --max-time 50 "$2"
}
captured() {  # captured <process> <pattern>: how many capture lines of the process match
    grep -c "捕获连接: 进程=\[$1\].*$2" "$WORK/engine.log" || true
}

start_engine
check "capture is up" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"
wait_for 60 api /api/status

# 3, at load: one warning naming the rule, the tag and the proxy it falls to.
STRAY="规则 \[appQ 的错字出站\] 指定的出站 \[blokc\] 不存在，其连接将改走第一个代理出站 \[socks\]"
check "the rule with an unknown outbound is warned about at load, once" \
    eval '[[ $(grep -c "$STRAY" "$WORK/engine.log") -eq 1 ]]'
printed=$("$ENGINE_BIN" test-rule -p appQ -t 203.0.113.10:8080 -c "$WORK/config.yaml" 2>&1 || true)
check "test-rule warns about it too" eval '[[ $printed == *"出站 [blokc] 不存在"*"[socks]"* ]]'
fetch "$WORK/appQ" http://203.0.113.10:8080/hello.txt?q >/dev/null || true
check "and its traffic does go through the first proxy outbound" \
    eval '[[ $(peer_of /hello.txt?q) == 198.51.100.20 ]]'

# 1. Short flows: five blocked ones, five refused ones; each names its owner.
for i in 1 2 3 4 5; do
    if fetch "$WORK/appZ" "http://blocked.test:8080/hello.txt?z$i" >/dev/null 2>&1; then fail "appZ try $i is blocked"; fi
    fetch "$WORK/appW" "http://203.0.113.10:9/w$i" >/dev/null 2>&1 || true
done
check "nothing blocked reached the server" eval '[[ -z $(grep "?z" "$WORK/peers.log") ]]'
wait_for 60 eval '[[ $(captured appZ "blocked.test:8080.*转发: \[block\]") -ge 5 ]]' || true
check "5 of 5 blocked flows name appZ ($(captured appZ blocked.test) logged)" \
    eval '[[ $(captured appZ "blocked.test:8080.*转发: \[block\]") -eq 5 ]]'
wait_for 60 eval '[[ $(captured appW "203.0.113.10:9\\]") -ge 5 ]]' || true
check "5 of 5 refused flows name appW ($(captured appW "203.0.113.10:9\\]") logged)" \
    eval '[[ $(captured appW "203.0.113.10:9\\]") -eq 5 ]]'
check "none of them was taken for System" eval '! grep -q "进程=\[System\]" "$WORK/engine.log"'
flows_of() {  # the flows the tracker counts for a process (/api/traffic/stats)
    api /api/traffic/stats | python3 -c 'import json, sys
rows = json.load(sys.stdin)["top_processes"]
print(sum(r["connections"] for r in rows if r["process"] == sys.argv[1]))' "$1"
}
check "the tracker counts appZ's five flows under its name" eval '[[ $(flows_of appZ) -eq 5 ]]'

# 2. An assignment to block lands in front of the last rule without criteria.
reply=$(api /api/rules/assign -H 'Content-Type: application/json' -d '{"apps":["appY"],"outbound":"block"}' || true)
check "the assignment replies success ($reply)" eval '[[ $reply == *"已更新 1 个应用的分流策略为【block】"* ]]'
rules=$(api /api/rules || true)
check "the new rule stands in front of 默认直连" \
    eval '[[ $rules == *"\"name\":\"进程代理分流 (block)\""*"\"name\":\"默认直连\""* ]]'
if fetch "$WORK/appY" http://203.0.113.10:8080/hello.txt?y >/dev/null 2>&1; then fail "appY is blocked"; fi
check "appY is blocked and nothing reaches the server" eval '[[ -z $(peer_of /hello.txt?y) ]]'

# 3, on a rule edit: the edited rule set is checked again.
reply=$(api /api/rules -H 'Content-Type: application/json' \
    -d '{"rule":{"name":"新的错字","applications":["appV"],"outbound":"nowhere"}}' || true)
check "a rule naming an unknown outbound is saved ($reply)" eval '[[ $reply == *"\"success\":true"* ]]'
check "and warned about with where its traffic goes" \
    grep -q "规则 \[新的错字\] 指定的出站 \[nowhere\] 不存在，其连接将改走第一个代理出站 \[socks\]" "$WORK/engine.log"

# 4. What the engine gave a connection stays what the connections view
#    shows, after a one-click assignment of its program to the proxy.
head -c 4000000 /dev/zero >"$WORK/www/big"
cp "$(command -v curl)" "$WORK/appD"
ip netns exec "$HOST_NS" "$WORK/appD" -s --limit-rate 40k -o /dev/null http://203.0.113.10:8080/big &
DOWNLOAD=$!
PIDS+=($DOWNLOAD)
listed_as() {  # listed_as <process>: "<rule> -> <outbound>" of its flows in /api/flows
    api /api/flows | python3 -c 'import json, sys
print(" | ".join(f["rule_name"] + " -> " + f["outbound"] for f in json.load(sys.stdin) if f["process"] == sys.argv[1]))' "$1"
}
traffic_of() {  # traffic_of <process>: "<proxy total>|<its outbound> <is_proxy>" from /api/traffic/stats
    api /api/traffic/stats | python3 -c 'import json, sys
s = json.load(sys.stdin)
rows = [r["outbound"] + " " + str(r["is_proxy"]) for r in s["top_processes"] if r["process"] == sys.argv[1]]
print(s["proxy_total"] + "|" + " ".join(rows))' "$1"
}
wait_for 30 eval '[[ -n $(listed_as appD) ]]' || true
check "the download is listed as it goes ($(listed_as appD))" eval '[[ $(listed_as appD) == "默认直连 -> direct" ]]'
before=$(traffic_of appD)
reply=$(api /api/rules/assign -H 'Content-Type: application/json' -d '{"apps":["appD"],"outbound":"socks"}' || true)
check "appD is assigned to the proxy ($reply)" eval '[[ $reply == *"已更新 1 个应用的分流策略为【socks】"* ]]'
sleep 1
check "the download is still listed as the engine gave it ($(listed_as appD))" \
    eval '[[ $(listed_as appD) == "默认直连 -> direct" ]]'
after=$(traffic_of appD)
check "its bytes still count as direct ($before, then $after)" \
    eval '[[ $after == "${before%%|*}|direct False" ]]'
kill "$DOWNLOAD" 2>/dev/null || true

check "SIGINT stops the engine" stop_engine INT
netns_end
