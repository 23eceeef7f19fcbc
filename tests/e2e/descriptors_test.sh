#!/usr/bin/env bash
# End-to-end test: descriptors run short, and nothing fails open. The engine
# runs in the host namespace of netns_lib.sh with a soft limit of 128
# descriptors and a hard one of 256; on the network side 203.0.113.10:7000
# sends each connection data without end (slow_reader.py serve). User
# `nobody` opens HOLD_COUNT (default 300) connections through the capture
# and holds them without reading:
#   1. the engine raised its soft limit to the hard one;
#   2. it takes as many as its budget allows (256 less a reserve of 128),
#      each with its upstream socket, and resets the rest at once; it says so
#      once for the whole spell;
#   3. while they are held, the control API answers, a new connection is
#      refused at once (not left hanging), and the route check still runs
#      `ip`: a split route deleted by hand comes back and the capture stays;
#   4. once nobody lets them go, a new connection works again;
#   5. a stop removes every route of ours.
# Root only. Usage: descriptors_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
HOLD_COUNT=${HOLD_COUNT:-300}
BUDGET=128
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32
ENGINE_PREFIX="prlimit --nofile=128:256"

ip netns exec "$NET_NS" python3 "$HERE/slow_reader.py" serve 203.0.113.10 7000 0 &
PIDS+=($!)
wait_for 10 innet bash -c 'exec 3<>/dev/tcp/203.0.113.10/7000'
config_head >"$WORK/config.yaml"
echo "rules: []" >>"$WORK/config.yaml"
ours() { inhost ip route show table all proto 142; }
start_engine
check "the engine captures" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"

# ---- 1. the soft limit raised -----------------------------------------------------
limits=$(grep "Max open files" "/proc/$ENGINE_PID/limits")
check "the soft limit is raised to the hard one ($limits)" eval '[[ $limits =~ Max\ open\ files\ +256\ +256 ]]'

# Connections through the capture (slow_reader.py probe), with the system's
# Python: nobody may not read another user's.
PROBE=(/usr/bin/python3 "$HERE/slow_reader.py" probe 203.0.113.10 7000)
# probe <count>: nobody's; "held <h> refused <r>", the connections closed at once.
probe() { as_nobody timeout 60 "${PROBE[@]}" "$1" </dev/null 2>&1 || true; }

# ---- 2. nobody holds more connections than the budget allows ---------------------
mkfifo "$WORK/go"
exec 7<>"$WORK/go"
bg_as_nobody "${PROBE[@]}" "$HOLD_COUNT" <"$WORK/go" >"$WORK/hold.log" 2>&1
HOLDER=$!
wait_for 120 grep -q "^held" "$WORK/hold.log" || cat "$WORK/hold.log" >&2
held=$(cat "$WORK/hold.log")
check "the budget's $BUDGET are held and the rest refused ($held)" \
    eval "[[ \$held == 'held $BUDGET refused $((HOLD_COUNT - BUDGET))' ]]"
open_fds=$(ls "/proc/$ENGINE_PID/fd" | wc -l)
check "the reserve stays free: $open_fds of 256 descriptors open" eval '(( open_fds <= 256 - 64 ))'
warned=$(grep -c "文件描述符即将耗尽: 捕获连接已达上限 $BUDGET 个" "$WORK/engine.log" || true)
check "the shortage is logged once ($warned)" eval '[[ $warned == 1 ]]'

# ---- 3. while they are held ----------------------------------------------------------
status=$(inhost curl -sS --max-time 10 http://127.0.0.1:9090/api/status || true)
check "/api/status answers and reports the capture (${status:0:120})" \
    eval '[[ $status == *"\"wintun_active\":true"* ]]'
one=$(probe 1)
check "a new connection is refused at once ($one)" eval '[[ $one == "held 0 refused 1" ]]'
inhost ip route del 128.0.0.0/1 dev cvtun0
check "the route check still runs: 128.0.0.0/1 comes back" \
    wait_for 30 bash -c "ip netns exec $HOST_NS ip route show table all proto 142 | grep -q '^128.0.0.0/1 dev cvtun0'"
status=$(inhost curl -sS --max-time 10 http://127.0.0.1:9090/api/status || true)
check "the capture stays (${status:0:120})" eval '[[ $status == *"\"wintun_active\":true"* ]]'
check "no check was taken for lost routes" eval '! grep -q "分流路由无法恢复" "$WORK/engine.log"'

# ---- 4. let go --------------------------------------------------------------------
echo go >&7
wait_for 60 bash -c "! kill -0 $HOLDER"
exec 7>&-
one_held() { [[ "$(probe 1)" == "held 1 refused 0" ]]; }
check "a new connection works again" wait_for 60 one_held
check "the end of the shortage is logged" grep -q "文件描述符已恢复充足，重新接受新的捕获连接" "$WORK/engine.log"

# ---- 5. stop ----------------------------------------------------------------------------
check "SIGTERM stops it" stop_engine TERM
check "no route of ours is left ($(ours | wc -l))" eval '[[ -z "$(ours)" ]]'

netns_end
