#!/usr/bin/env bash
# End-to-end test: a stop ends every captured connection at once. The engine
# (root) captures in the host namespace of netns_lib.sh; on the network side
# 203.0.113.10:7000 sends each connection one octet and never closes it
# (slow_reader.py linger). For each way the service is told to stop
# (SIGINT as Ctrl+C sends it, SIGTERM, the control API's exit), a program
# holds CONNECTIONS
# connections through the capture and waits on them:
#   1. once the service has stopped, the program sees each of them end (a
#      reset or the end of stream) well within its own limit of 60 s,
#      instead of waiting minutes on connections nobody serves any more;
#   2. the server sees each of them end too: the upstream sockets closed;
#   3. no route of ours is left, and the instance's lock file is gone.
# Then POST /api/system/restart: the service starts afresh in the same
# process (same id and process group, so the console's Ctrl+C and `kill
# <pid>` still reach it), captures again, and SIGINT stops it as before.
# Root only. Usage: stop_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
CONNECTIONS=${CONNECTIONS:-20}
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32

start_linger_server
config_head >"$WORK/config.yaml"
echo "rules: []" >>"$WORK/config.yaml"

# Opens <count> connections, reads each one's first octet, says "held",
# then waits (60 s at most) until every one has ended and says how:
# "ended <n> reset <r> eof <e>", or "waiting <n>" when some did not end.
WAIT_PY='
import socket, sys, time
count = int(sys.argv[1])
conns = []
for _ in range(count):
    s = socket.create_connection(("203.0.113.10", 7000), timeout=20)
    s.recv(1)
    conns.append(s)
print("held", flush=True)
reset = eof = 0
deadline = time.monotonic() + 60
for s in conns:
    s.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        s.recv(1)
        eof += 1
    except ConnectionResetError:
        reset += 1
    except socket.timeout:
        print("waiting", count - reset - eof, flush=True)
        sys.exit(0)
print("ended", reset + eof, "reset", reset, "eof", eof, flush=True)
'

# The lock file of the service instance of the host namespace.
LOCK_FILE=/run/corvanta/Corvanta_Service_v1-$(inhost stat -L -c %i /proc/self/ns/net).lock

# stop_by <INT|TERM|exit>: until the service has ended.
stop_by() {
    [[ $1 != exit ]] && { stop_engine "$1"; return; }
    inhost curl -sS --max-time 10 -X POST http://127.0.0.1:9090/api/system/exit >/dev/null || return 1
    wait_for 60 eval '! kill -0 "$ENGINE_PID"' || return 1
    wait "$ENGINE_PID" || true
    ENGINE_PID=
}

for way in INT TERM exit; do
    echo "---- $way"
    start_engine
    check "capture is up" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"
    ended_before=$(grep -c "^ended" "$WORK/linger.log" || true)
    out="$WORK/wait-$way.out"
    bg_inhost python3 -c "$WAIT_PY" "$CONNECTIONS" >"$out" 2>&1
    check "the program holds $CONNECTIONS connections" wait_for 60 grep -q "^held" "$out"
    check "$way stops the service" stop_by "$way"
    # The program's own limit is 60 s; without the resets it would wait it out.
    check "the program sees every connection end ($(tail -n1 "$out"))" \
        wait_for 30 grep -q "^ended $CONNECTIONS " "$out"
    check "the server sees every one end: the upstream sockets closed" \
        wait_for 30 bash -c "(( \$(grep -c '^ended' '$WORK/linger.log') >= $ended_before + $CONNECTIONS ))"
    check "no route of ours is left ($(ours | wc -l))" eval '[[ -z "$(ours)" ]]'
    check "the instance's lock file is gone" test ! -e "$LOCK_FILE"
done

echo "---- restart"
start_engine
check "the running instance holds its lock file" test -e "$LOCK_FILE"
pid=$ENGINE_PID
group=$(ps -o pgid= -p "$pid" | tr -d ' ')
reply=$(inhost curl -sS --max-time 30 -X POST http://127.0.0.1:9090/api/system/restart || true)
check "the restart is under way ($reply)" \
    eval '[[ $reply == "{\"message\":\"正在平滑重启 Corvanta...\",\"restarting\":true,\"success\":true}" ]]'
check "the service gets ready a second time" \
    wait_for 60 bash -c "(( \$(grep -c 'Corvanta 核心引擎已就绪' '$WORK/engine.log') >= 2 ))"
check "in the same process and process group ($pid, $group)" \
    eval '[[ $(ps -o pgid= -p "$pid" | tr -d " ") == "$group" && $(readlink "/proc/$pid/exe") == "$(realpath "$ENGINE_BIN")" ]]'
check "it captures again" wait_for 60 bash -c "ip netns exec $HOST_NS ip route show table all proto 142 | grep -q '^0.0.0.0/1 dev cvtun0'"
status=$(inhost curl -sS --max-time 30 http://127.0.0.1:9090/api/status || true)
check "it serves the control API ($status)" eval '[[ $status == *"\"wintun_active\":true"* ]]'
report=$(inhost curl -sS --max-time 30 http://127.0.0.1:9090/api/system/diagnose || true)
check "its diagnosis names the adapter as it is (${report:0:120})" \
    eval '[[ $report == *"虚拟网卡 (10.255.0.2/24, MTU 1500) 实时接管中"* ]]'
check "SIGINT to the same id stops it" stop_engine INT
check "no route of ours is left after the restarted run ($(ours | wc -l))" eval '[[ -z "$(ours)" ]]'
check "its lock file is gone" test ! -e "$LOCK_FILE"

netns_end
