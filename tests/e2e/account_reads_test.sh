#!/usr/bin/env bash
# End-to-end test: what one account sees of another's connections. The
# engine (root) captures in the host namespace of netns_lib.sh over a
# config.yaml that root owns, and serves its control API on 127.0.0.1:9090
# there. Root, user `nobody` and a second ordinary account each hold one
# connection through the capture, from a program of their own (rootapp,
# nobodyapp, secondapp: copies of bash) to a name of their own
# (root.example, nobody.example, second.example, which the engine's DNS
# gives fake addresses and the network's DNS sends to a server that holds
# every connection open):
#
#   1. root's GET /api/flows lists all three with their domains, and its
#      GET /api/traffic/stats names all three programs;
#   2. nobody's lists its own connection and nothing of the others' (neither
#      their programs nor their names, anywhere in the reply), and so do its
#      statistics;
#   3. the second account's likewise.
#
# On the network side: 203.0.113.10 (the server, port 7000), 198.51.100.53
# (DNS). Both namespaces, every process started here, the second account
# and every file are removed on every exit path. Root only.
# Usage: account_reads_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32 198.51.100.53/32
make_second_user

ip netns exec "$NET_NS" python3 "$HERE/dns_server.py" 198.51.100.53 53 '*.example=203.0.113.10' &
PIDS+=($!)
start_linger_server
wait_for 10 innet dig +short +time=1 +tries=1 @198.51.100.53 root.example

{
    config_head
    cat <<'CONF'
rules:
  - name: Default
    outbound: direct
CONF
} >"$WORK/config.yaml"
start_engine
check "capture is up" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"

for who in root nobody second; do cp /bin/bash "$WORK/${who}app"; done
# Connects to <who>.example:7000, says "held" and keeps the connection (the
# server never sends, so the read never ends).
HOLD='exec 3<>"/dev/tcp/$0/7000" && echo held && read -r _ <&3'
bg_inhost "$WORK/rootapp" -c "$HOLD" root.example >"$WORK/root.out" 2>&1
bg_as_nobody "$WORK/nobodyapp" -c "$HOLD" nobody.example >"$WORK/nobody.out" 2>&1
bg_as_second "$WORK/secondapp" -c "$HOLD" second.example >"$WORK/second.out" 2>&1
for who in root nobody second; do
    check "$who's connection stands" wait_for 30 grep -q "^held" "$WORK/$who.out"
done

API=http://127.0.0.1:9090
# read_as <user> <path>: the reply's body.
read_as() {
    local run=(inhost)
    [[ $1 == nobody ]] && run=(as_nobody)
    [[ $1 == second ]] && run=(as_second)
    "${run[@]}" timeout 20 curl -sS --max-time 15 "$API$2" 2>&1 || true
}
# flows_as <user>: "<process> <domain>" of each listed flow of the apps,
# sorted.
flows_as() {
    read_as "$1" /api/flows | python3 -c 'import json, sys
print(" ".join(sorted(f["process"] + ":" + f["domain"] for f in json.load(sys.stdin) if f["process"].endswith("app"))))'
}
# apps_as <user>: the programs of the apps among the statistics' top rows.
apps_as() {
    read_as "$1" /api/traffic/stats | python3 -c 'import json, sys
print(" ".join(sorted(r["process"] for r in json.load(sys.stdin)["top_processes"] if r["process"].endswith("app"))))'
}

ALL="nobodyapp:nobody.example rootapp:root.example secondapp:second.example"
wait_for 30 eval '[[ $(flows_as root) == "$ALL" ]]' || true
check "root lists every account's connection with its domain ($(flows_as root))" \
    eval '[[ $(flows_as root) == "$ALL" ]]'
check "root's statistics name every program ($(apps_as root))" \
    eval '[[ $(apps_as root) == "nobodyapp rootapp secondapp" ]]'

for who in nobody second; do
    check "$who lists its own connection alone ($(flows_as $who))" \
        eval '[[ $(flows_as $who) == "${who}app:${who}.example" ]]'
    flows=$(read_as $who /api/flows)
    stats=$(read_as $who /api/traffic/stats)
    for other in root nobody second; do
        [[ $other == "$who" ]] && continue
        check "$who's flows say nothing of $other's" eval '[[ $flows != *${other}app* && $flows != *${other}.example* ]]'
        check "nor do its statistics" eval '[[ $stats != *${other}app* ]]'
    done
    check "$who's statistics name its own program ($(apps_as $who))" eval '[[ $(apps_as $who) == "${who}app" ]]'
done

check "SIGINT stops the engine" stop_engine INT
netns_end
