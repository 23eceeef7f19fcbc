#!/usr/bin/env bash
# End-to-end test: the hub keeps each local account's agents apart. With
# `corvanta run` (root) serving the control API, through the real API and
# the real lookup of who holds each connection:
#
#   1. root registers the agent "build-box"; user `nobody` can neither
#      register it again (the node list would show its host name) nor beat
#      for it: both are refused with the reason, and the list keeps root's;
#   2. nobody's flood of new agent ids takes only its share of the places
#      (128 of 1,024): root and a second ordinary account still register.
#
# Both namespaces, every process started here, the second account and every
# file are removed on every exit path. Root only.
# Usage: hub_accounts_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin
make_second_user

API=http://127.0.0.1:9090
SHARE=128
config_head >"$WORK/config.yaml"
echo "rules: []" >>"$WORK/config.yaml"
start_engine
wait_for 60 inhost curl -sf "$API/api/status"

# report <as: root|nobody|second> <path> <body>: the reply's body.
report() {
    local run=(inhost)
    [[ $1 == nobody ]] && run=(as_nobody)
    [[ $1 == second ]] && run=(as_second)
    "${run[@]}" timeout 20 curl -sS --max-time 15 -H 'Content-Type: application/json' --data-binary "$3" \
        "$API$2" 2>&1 || true
}
registration() {  # registration <id> <host name>
    printf '{"node_id":"%s","hostname":"%s","os":"Linux","ip":"127.0.0.1","port":1080}' "$1" "$2"
}
heartbeat() {  # heartbeat <id>
    printf '{"node_id":"%s","active_connections":9,"total_connections":9,"bytes_rx":0,"bytes_tx":0,"latency_ms":1.5,"speed_rx_human":"9 MB/s","speed_tx_human":"9 MB/s"}' "$1"
}
OK='{"success":true}'
TAKEN='拒绝集群探针上报: ID [build-box] 已由其他账户的探针登记'

# ---- 1. an id stays with the account that registered it
reply=$(report root /api/agent/register "$(registration build-box root-box)")
check "root registers build-box ($reply)" eval '[[ $reply == "$OK" ]]'
reply=$(report nobody /api/agent/register "$(registration build-box nobody-box)")
check "nobody cannot register it again ($reply)" eval '[[ $reply == *"$TAKEN"*"\"success\":false"* ]]'
reply=$(report nobody /api/agent/heartbeat "$(heartbeat build-box)")
check "nor beat for it ($reply)" eval '[[ $reply == *"$TAKEN"* ]]'
nodes=$(inhost timeout 20 curl -sS --max-time 15 "$API/api/nodes" || true)
check "the node list keeps root's agent ($nodes)" \
    eval '[[ $nodes == *"root-box"* && $nodes != *"nobody-box"* && $nodes != *"\"active_flows\":9"* ]]'
reply=$(report root /api/agent/heartbeat "$(heartbeat build-box)")
check "root's own heartbeat is taken ($reply)" eval '[[ $reply == "$OK" ]]'

# ---- 2. one account's flood takes only its share
kept=0
for i in $(seq 1 $((SHARE + 4))); do
    [[ $(report nobody /api/agent/register "$(registration "flood-$i" x)") == "$OK" ]] && kept=$((kept + 1))
done
check "nobody's flood keeps $SHARE places (kept $kept)" eval '[[ $kept -eq $SHARE ]]'
reply=$(report nobody /api/agent/register "$(registration flood-more x)")
check "and is told why ($reply)" eval '[[ $reply == *"该账户登记的探针已达上限 ($SHARE)"* ]]'
reply=$(report root /api/agent/register "$(registration root-2 root-box-2)")
check "root still registers ($reply)" eval '[[ $reply == "$OK" ]]'
reply=$(report second /api/agent/register "$(registration second-1 second-box)")
check "the second account still registers ($reply)" eval '[[ $reply == "$OK" ]]'

check "SIGINT stops the service" stop_engine INT
netns_end
