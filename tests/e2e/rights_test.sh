#!/usr/bin/env bash
# End-to-end test: nobody gains rights through a relay of ours. The engine
# (root) captures in the host namespace of netns_lib.sh and serves its
# control API on 127.0.0.1:9090 there; user `nobody` tries to have it launch
# a program as root:
#
#   1. straight to the API: the program runs as nobody, and what it prints
#      never reaches the service's output;
#   2. through the capture: nobody asks the fake-IP DNS for "127.0.0.1" and
#      "localhost" and posts /api/launch to the fake address with
#      "Host: 127.0.0.1:9090", so that the direct outbound would connect to
#      loopback as root;
#   3. through a root corvanta-agent on 127.0.0.1:1080, by address and by
#      name.
#
# 2 and 3 must never start the program. Both namespaces, every process
# started here and every file are removed on every exit path. Root only.
# Usage: rights_test.sh <corvanta binary> <corvanta-agent binary>
set -euo pipefail

ENGINE_BIN=$1
AGENT_BIN=$(realpath "$2")
source "$(dirname "$0")/netns_lib.sh"
netns_begin

{
    config_head
    echo "rules: []"
} >"$WORK/config.yaml"

# The program nobody asks for: it prints a forged log line on both streams,
# then records the user it runs as. Nobody may write into "shared".
mkdir -m 0777 "$WORK/shared"
cat >"$WORK/shared/record-uid.sh" <<'SH'
#!/bin/sh
echo "INFO forged by the launched program"
echo "ERROR forged by the launched program" >&2
id -u > "$0.tmp" && mv "$0.tmp" "$0.uid"
SH
chmod 0755 "$WORK/shared/record-uid.sh"
RECORD=$WORK/shared/record-uid.sh.uid
LAUNCH_BODY="{\"app\":\"$WORK/shared/record-uid.sh\",\"url\":\"http://example.invalid/\"}"

# post_launch <curl args...>: nobody's POST /api/launch; prints the reply.
post_launch() { as_nobody timeout 20 curl -sS --max-time 15 --data-binary "$LAUNCH_BODY" "$@" 2>&1 || true; }

# Whether the recorder ran within a few seconds; its record is removed.
recorder_ran() {
    local ran=1
    wait_for 5 test -e "$RECORD" && ran=0
    rm -f "$RECORD"
    return $ran
}

start_engine
check "capture is up" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"

# ---- 1. a direct request: nobody's program, nobody's rights, no output of it in ours
reply=$(post_launch http://127.0.0.1:9090/api/launch)
check "a direct launch by nobody is answered ($reply)" eval '[[ $reply == *"\"success\":true"* ]]'
wait_for 60 test -e "$RECORD" || true
check "and runs as nobody" eval '[[ $(cat "$RECORD" 2>/dev/null) == 65534 ]]'
rm -f "$RECORD"
check "what the launched program printed is not in the service's output" \
    eval '! grep -q "forged by the launched program" "$WORK/engine.log"'

# ---- 2. through the capture: a fake address for a name of this computer
for name in 127.0.0.1 localhost; do
    fake=$(as_nobody timeout 30 dig +short +time=10 +tries=2 @10.255.0.1 "$name" A || true)
    check "the fake-IP DNS gives nobody a fake address for $name ($fake)" eval '[[ $fake == 198.1[89].* ]]'
    reply=$(post_launch -H "Host: 127.0.0.1:9090" "http://$fake:9090/api/launch")
    check "a launch relayed to $name through the capture gets no reply (${reply:0:80})" \
        eval '[[ $reply != *"success"* ]]'
    if recorder_ran; then fail "the launch relayed to $name through the capture never runs"; else
        pass "the launch relayed to $name through the capture never runs"; fi
done
check "the direct outbound's refusal is logged" grep -q "拦截到指向本机的直连请求: 127.0.0.1:9090，已拒绝" "$WORK/engine.log"

# ---- 3. through a root agent on loopback
start_root_agent "$AGENT_BIN" 127.0.0.1:1080
for via in "--socks5 127.0.0.1:1080" "--socks5-hostname 127.0.0.1:1080"; do
    for target in 127.0.0.1 localhost; do
        # shellcheck disable=SC2086 # $via is an option and its value
        reply=$(post_launch $via "http://$target:9090/api/launch")
        check "the agent refuses nobody's launch to $target ($via): ${reply:0:80}" eval '[[ $reply != *"success"* ]]'
        if recorder_ran; then fail "the launch through the agent to $target ($via) never runs"; else
            pass "the launch through the agent to $target ($via) never runs"; fi
    done
done
check "the agent logs the refusal of its local client" grep -q "拒绝本机客户端 127.0.0.1 访问本机地址" "$WORK/agent.log"

check "SIGINT stops the engine" stop_engine INT
check "no forged line in the service's output at the end" \
    eval '! grep -q "forged by the launched program" "$WORK"/engine-*.log'
netns_end
