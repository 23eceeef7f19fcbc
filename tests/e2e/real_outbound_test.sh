#!/usr/bin/env bash
# End-to-end test of which outbound the log and the views name for a
# connection, in the namespaces of netns_lib.sh, with copies of curl named as
# the rules say. A rule naming "local-socks" goes through the first proxy
# outbound, and one naming a tag that is gone does too:
#   1. the first proxy outbound has a mistyped port and failover is on (the
#      default): at start the service switches to the backup and rewrites
#      config.yaml; appL, whose rule names local-socks, goes through the
#      backup, and its capture line, /api/flows and /api/processes name the
#      backup (beside the rule's own tag);
#   2. an outbound that appG's rule names is deleted through the control
#      API: appG's connections then go through the backup, and the capture
#      line names it;
#   3. after a restart on the rewritten file, appL's capture line still
#      names the backup.
# On the network side: 203.0.113.10 (web, port 8080), 198.51.100.20 (SOCKS5
# on port 1080, nothing on 1081). Root only.
# Usage: real_outbound_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32 198.51.100.20/32

start_web_server
echo "hello" >"$WORK/www/hello.txt"
head -c 4000000 /dev/zero >"$WORK/www/big"
bg_innet microsocks -i 198.51.100.20 -p 1080 -b 198.51.100.20 >"$WORK/microsocks.log" 2>&1

{
    config_head
    cat <<'CONF'
  - tag: socks-a
    protocol:
      type: Socks5
      server: 198.51.100.20
      port: 1081
  - tag: socks-b
    protocol:
      type: Socks5
      server: 198.51.100.20
      port: 1080
  - tag: old-direct
    protocol:
      type: Direct
rules:
  - name: appL 走代理
    applications: [appL]
    outbound: local-socks
  - name: appG 走旧节点
    applications: [appG]
    outbound: old-direct
  - name: 默认直连
    outbound: direct
CONF
} >"$WORK/config.yaml"
for name in appL appG; do cp "$(command -v curl)" "$WORK/$name"; done

wait_for 60 innet bash -c 'exec 3<>/dev/tcp/203.0.113.10/8080'
wait_for 60 innet bash -c 'exec 3<>/dev/tcp/198.51.100.20/1080'

fetch() {  # fetch <client> <url>
    inhost timeout 60 "$1" -sS --max-time 50 "$2"
}
# How many capture lines of the process forward to the outbound.
forwarded() {  # forwarded <process> <rule> <outbound>
    grep -c "捕获连接: 进程=\[$1\].*命中规则: \[$2\] -> 转发: \[$3\]\$" "$WORK/engine.log" || true
}
# The tags of config.yaml's outbounds, in order.
outbound_order() { grep -o '^ *- tag: .*' "$WORK/config.yaml" | sed 's/.*tag: //' | tr -d '"' | tr '\n' ' '; }
# "<outbound> -> <real_outbound>" of the process's entries in a list route.
listed() {  # listed <route> <key of the name> <process>
    api "$1" | python3 -c 'import json, sys
key, name = sys.argv[1:]
print(" | ".join(e["outbound"] + " -> " + str(e.get("real_outbound")) for e in json.load(sys.stdin) if e[key] == name))' "$2" "$3"
}

start_engine
check "capture is up" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"
wait_for 60 api /api/status

# 1. The mistyped port at start: the switch, and config.yaml rewritten.
SWITCH="主力出站节点失联/超时，自动切换至高可用备用节点: \[socks-a\] -> \[socks-b\]"
check "the start's probe switches to the backup" wait_for 60 grep -q "$SWITCH" "$WORK/engine.log"
check "config.yaml holds the backup in the primary's place ($(outbound_order))" \
    wait_for 30 eval '[[ $(outbound_order) == "direct socks-b socks-a old-direct " ]]'
after_switch() {  # the log from the switch on
    local n
    n=$(grep -n "$SWITCH" "$WORK/engine.log" | head -n1 | cut -d: -f1)
    [[ -n $n ]] && tail -n +"$n" "$WORK/engine.log"
}
check "and the engine has taken it up" \
    wait_for 30 eval 'after_switch | grep -q "已动态热更新 OutboundDispatcher"'

fetch "$WORK/appL" http://203.0.113.10:8080/hello.txt?l1 >/dev/null || true
check "appL's connection went through the backup" eval '[[ $(peer_of /hello.txt?l1) == 198.51.100.20 ]]'
check "and its capture line names the backup" \
    wait_for 30 eval '[[ $(forwarded appL "appL 走代理" socks-b) -ge 1 ]]'
check "no capture line names the alias" eval '[[ $(forwarded appL "appL 走代理" local-socks) -eq 0 ]]'

bg_inhost "$WORK/appL" -s --limit-rate 40k -o /dev/null http://203.0.113.10:8080/big
DOWNLOAD=$!
wait_for 30 eval '[[ -n $(listed /api/flows process appL) ]]' || true
check "/api/flows gives the rule's tag and the backup beside it ($(listed /api/flows process appL))" \
    eval '[[ $(listed /api/flows process appL) == "local-socks -> socks-b" ]]'
check "/api/processes names the backup for appL ($(listed /api/processes name appL))" \
    eval '[[ $(listed /api/processes name appL) == "local-socks -> socks-b" ]]'
kill "$DOWNLOAD" 2>/dev/null || true

# 2. An outbound a rule names is deleted: its connections go to the first
#    proxy outbound, and the line names that one.
fetch "$WORK/appG" http://203.0.113.10:8080/hello.txt?g1 >/dev/null || true
check "appG goes direct while old-direct is there" eval '[[ $(peer_of /hello.txt?g1) == 192.0.2.2 ]]'
check "and its line names old-direct" wait_for 30 eval '[[ $(forwarded appG "appG 走旧节点" old-direct) -eq 1 ]]'
reply=$(api /api/proxies/delete -H 'Content-Type: application/json' -d '{"tag":"old-direct"}' || true)
check "old-direct is deleted ($reply)" eval '[[ $reply == *"\"success\":true"* ]]'
fetch "$WORK/appG" http://203.0.113.10:8080/hello.txt?g2 >/dev/null || true
check "appG now goes through the backup" eval '[[ $(peer_of /hello.txt?g2) == 198.51.100.20 ]]'
check "and its line names the backup, not the deleted tag" \
    wait_for 30 eval '[[ $(forwarded appG "appG 走旧节点" socks-b) -eq 1 && $(forwarded appG "appG 走旧节点" old-direct) -eq 1 ]]'

# 3. After a restart on the rewritten file.
check "SIGINT stops the engine" stop_engine INT
start_engine
fetch "$WORK/appL" http://203.0.113.10:8080/hello.txt?l2 >/dev/null || true
check "after a restart appL still goes through the backup" eval '[[ $(peer_of /hello.txt?l2) == 198.51.100.20 ]]'
check "and its line names it" wait_for 30 eval '[[ $(forwarded appL "appL 走代理" socks-b) -ge 1 ]]'

check "SIGINT stops the restarted engine" stop_engine INT
netns_end
