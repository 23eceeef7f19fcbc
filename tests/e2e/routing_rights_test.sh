#!/usr/bin/env bash
# End-to-end test: who may change the routing. The engine (root) runs in the
# host namespace of netns_lib.sh and serves its control API on
# 127.0.0.1:9090 there, over a config.yaml that root owns; user `nobody`
# tries to change the routing and to stop the service:
#
#   1. nobody's rule edit and outbound save are refused with 403 and leave
#      config.yaml as it was, while nobody still reads; the same edit by root
#      is applied; once nobody owns config.yaml, nobody's edit is applied too
#      and the file stays nobody's;
#   2. nobody's POST /api/system/exit is refused and the service keeps
#      running;
#   3. through a local proxy that root runs (microsocks on 127.0.0.1:1080,
#      configured as the outbound "local-socks"), nobody's exit, launch and
#      edit are refused as relayed, although the proxy's connections are
#      root's;
#   4. root's own exit ends the service.
#
# Both namespaces, every process started here and every file are removed on
# every exit path. Root only.
# Usage: routing_rights_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin

{
    config_head
    socks_outbound local-socks 1080
    cat <<'CONF'
rules:
  - name: Default
    outbound: direct
CONF
} >"$WORK/config.yaml"

API=http://127.0.0.1:9090
NOT_OWNER="只有运行 Corvanta 服务的账户或 config.yaml 的所有者可以更改分流配置与系统设置，已拒绝"
RELAYED="请求经由本机代理出站节点【local-socks】的代理程序转发，已拒绝"

as_nobody() { inhost setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# call <user> <method> <path> <body> [curl args...]: the reply's status on
# the first line, its body on the second.
call() {
    local user=$1 method=$2 path=$3 body=$4
    shift 4
    local run=(inhost)
    [[ $user == nobody ]] && run=(as_nobody)
    "${run[@]}" timeout 20 curl -sS --max-time 15 -X "$method" -H 'Content-Type: application/json' \
        --data-binary "$body" -w '\n%{http_code}\n' "$@" "$API$path" 2>&1 | tail -n 2 | tac || true
}
status_of() { head -n1 <<<"$1"; }
body_of() { tail -n +2 <<<"$1"; }

service_runs() { kill -0 "$ENGINE_PID" 2>/dev/null && [[ $(status_of "$(call root GET /api/status '')") == 200 ]]; }

start_engine

# ---- 1. edits: refused to nobody, applied for root and for the file's owner
cp "$WORK/config.yaml" "$WORK/config.before"
for edit in "/api/rules|{\"rule\":{\"name\":\"nobody-rule\",\"outbound\":\"local-socks\"}}" \
            "/api/proxies/save|{\"tag\":\"nobody-proxy\",\"server\":\"192.0.2.66\",\"port\":1080}" \
            "/api/rules/assign|{\"apps\":[\"curl\"],\"outbound\":\"local-socks\"}"; do
    reply=$(call nobody POST "${edit%%|*}" "${edit#*|}")
    check "nobody's POST ${edit%%|*} is refused with 403 ($(status_of "$reply"))" eval '[[ $(status_of "$reply") == 403 ]]'
    check "and says why ($(body_of "$reply"))" eval '[[ $(body_of "$reply") == *"$NOT_OWNER"* ]]'
done
check "config.yaml is as it was" cmp -s "$WORK/config.yaml" "$WORK/config.before"
check "nobody still reads the rules" eval '[[ $(status_of "$(call nobody GET /api/rules "")") == 200 ]]'
check "nobody's rule is nowhere" eval '[[ $(body_of "$(call nobody GET /api/rules "")") != *nobody-rule* ]]'

reply=$(call root POST /api/rules '{"rule":{"name":"root-rule","outbound":"direct"}}')
check "root's edit is applied ($reply)" eval '[[ $(status_of "$reply") == 200 && $(body_of "$reply") == *"\"success\":true"* ]]'
check "and saved" grep -q "root-rule" "$WORK/config.yaml"

chown 65534:65534 "$WORK/config.yaml"
reply=$(call nobody POST /api/rules '{"rule":{"name":"owner-rule","outbound":"direct"}}')
check "the file's owner may edit ($reply)" eval '[[ $(status_of "$reply") == 200 && $(body_of "$reply") == *"\"success\":true"* ]]'
check "and it is saved" grep -q "owner-rule" "$WORK/config.yaml"
check "the saved file is still its owner's" eval '[[ $(stat -c %u "$WORK/config.yaml") == 65534 ]]'
chown 0:0 "$WORK/config.yaml"

# ---- 2. nobody cannot stop the service
reply=$(call nobody POST /api/system/exit '')
check "nobody's exit is refused with 403 ($reply)" eval '[[ $(status_of "$reply") == 403 && $(body_of "$reply") == *"$NOT_OWNER"* ]]'
check "the service keeps running" service_runs

# ---- 3. a local proxy that root runs is a relay
bg_inhost microsocks -i 127.0.0.1 -p 1080 >"$WORK/microsocks.log" 2>&1
wait_for 10 inhost bash -c 'exec 3<>/dev/tcp/127.0.0.1/1080'
cp "$WORK/config.yaml" "$WORK/config.before"
reply=$(call nobody POST /api/system/exit '' --socks5 127.0.0.1:1080)
check "nobody's exit through root's proxy is refused with 403 ($reply)" \
    eval '[[ $(status_of "$reply") == 403 && $(body_of "$reply") == *"$RELAYED"* ]]'
check "the service keeps running" service_runs
reply=$(call nobody POST /api/launch '{"app":"/bin/true","url":"http://example.invalid/"}' --socks5-hostname localhost:1080)
check "nobody's launch through root's proxy is refused ($reply)" \
    eval '[[ $(status_of "$reply") == 403 && $(body_of "$reply") == *"$RELAYED"* ]]'
reply=$(call nobody POST /api/rules '{"rule":{"name":"relayed-rule","outbound":"direct"}}' --socks5 127.0.0.1:1080)
check "nobody's edit through root's proxy is refused ($reply)" \
    eval '[[ $(status_of "$reply") == 403 && $(body_of "$reply") == *"$RELAYED"* ]]'
check "config.yaml is as it was" cmp -s "$WORK/config.yaml" "$WORK/config.before"

# ---- 4. root may stop it
reply=$(call root POST /api/system/exit '')
check "root's exit is answered ($reply)" eval '[[ $(status_of "$reply") == 200 && $(body_of "$reply") == *"\"success\":true"* ]]'
if wait_for 20 eval '! kill -0 "$ENGINE_PID"'; then
    pass "and the service ends"
    wait "$ENGINE_PID" || true
    ENGINE_PID=
else
    fail "and the service ends"
fi
netns_end
