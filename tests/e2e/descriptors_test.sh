#!/usr/bin/env bash
# End-to-end test: descriptors run short, and nothing fails open, nor does
# one user's hold cut off everyone else's connections. The engine (root)
# runs in the host namespace of netns_lib.sh with a soft limit of 128
# descriptors and a hard one of 256, so its captured connections may hold
# 128 (256 less a reserve of 128); on the network side 203.0.113.10:7000
# sends each connection one octet and never closes it (slow_reader.py
# linger). User `nobody` opens HOLD_COUNT (default 300) connections through
# the capture and holds them:
#   1. the engine raised its soft limit to the hard one;
#   2. nobody gets all but the headroom (112 of 128, each with its upstream
#      socket); the rest are reset at once and that is logged, a few lines;
#   3. while they are held, root's and another account's new connections
#      work, nobody's next one is refused at once (not left hanging), the
#      control API answers, and the route check still runs `ip`: a split
#      route deleted by hand comes back and the capture stays;
#   4. once nobody lets go, its 112 relays stay half-closed (the server
#      never closes), yet everyone's new connections work at once, nobody's
#      included: the idle half-closed ones are reset first, and the log
#      says so;
#   5. a stop removes every route of ours.
# Root only. Usage: descriptors_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
HOLD_COUNT=${HOLD_COUNT:-300}
# 128 less a headroom of an eighth, which one owner alone never takes.
ALONE=112
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32
ENGINE_PREFIX="prlimit --nofile=128:256"

start_linger_server
config_head >"$WORK/config.yaml"
echo "rules: []" >>"$WORK/config.yaml"
start_engine
check "the engine captures" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"

# ---- 1. the soft limit raised -----------------------------------------------------
limits=$(grep "Max open files" "/proc/$ENGINE_PID/limits")
check "the soft limit is raised to the hard one ($limits)" eval '[[ $limits =~ Max\ open\ files\ +256\ +256 ]]'

# Connections through the capture (slow_reader.py probe), with the system's
# Python: nobody may not read another user's.
PROBE=(/usr/bin/python3 "$HERE/slow_reader.py" probe 203.0.113.10 7000)
# probe_as <uid> <count>: that user's; "held <h> refused <r>", the
# connections closed at once (they stay half-closed: the server never closes).
probe_as() {
    inhost setpriv --reuid="$1" --regid="$1" --clear-groups timeout 60 "${PROBE[@]}" "$2" </dev/null 2>&1 || true
}
probe_is() { [[ "$(probe_as "$1" "$2")" == "held $2 refused 0" ]]; }

# ---- 2. nobody holds more connections than its share -----------------------------
mkfifo "$WORK/go"
exec 7<>"$WORK/go"
bg_as_nobody "${PROBE[@]}" "$HOLD_COUNT" <"$WORK/go" >"$WORK/hold.log" 2>&1
HOLDER=$!
wait_for 120 grep -q "^held" "$WORK/hold.log" || cat "$WORK/hold.log" >&2
held=$(cat "$WORK/hold.log")
check "nobody holds all but the headroom, $ALONE, and the rest are refused ($held)" \
    eval "[[ \$held == 'held $ALONE refused $((HOLD_COUNT - ALONE))' ]]"
open_fds=$(ls "/proc/$ENGINE_PID/fd" | wc -l)
check "the reserve stays free: $open_fds of 256 descriptors open" eval '(( open_fds <= 256 - 64 ))'
refusals=$(grep -c "捕获连接超出公平份额: \[用户 65534\] 已占用 $ALONE 个描述符" "$WORK/engine.log" || true)
check "nobody's refusals are logged, a few lines ($refusals)" eval '(( refusals >= 1 && refusals <= 3 * 51 ))'

# ---- 3. while they are held ----------------------------------------------------------
check "root's new connections work" probe_is 0 4
check "another account's new connection works" probe_is 4321 1
# Root's first ones stay half-closed (the server never closes) and hold its
# room in the headroom until idle for a while: then they give way. One
# connection a try: a try of several served in part, at a moment only some
# had become idle, would leave new ones that are not idle yet in their
# place, and so on at every try.
check "root's work again" wait_for 30 probe_is 0 1
one=$(probe_as 65534 1)
check "nobody's new connection is refused at once ($one)" eval '[[ $one == "held 0 refused 1" ]]'
status=$(inhost curl -sS --max-time 10 http://127.0.0.1:9090/api/status || true)
check "/api/status answers and reports the capture (${status:0:120})" \
    eval '[[ $status == *"\"wintun_active\":true"* ]]'
inhost ip route del 128.0.0.0/1 dev cvtun0
check "the route check still runs: 128.0.0.0/1 comes back" \
    wait_for 30 bash -c "ip netns exec $HOST_NS ip route show table all proto 142 | grep -q '^128.0.0.0/1 dev cvtun0'"
status=$(inhost curl -sS --max-time 10 http://127.0.0.1:9090/api/status || true)
check "the capture stays (${status:0:120})" eval '[[ $status == *"\"wintun_active\":true"* ]]'
check "no check was taken for lost routes" eval '! grep -q "分流路由无法恢复" "$WORK/engine.log"'

# ---- 4. let go ----------------------------------------------------------------------
ended_before=$(grep -c "^ended" "$WORK/linger.log" || true)
echo go >&7
wait_for 60 bash -c "! kill -0 $HOLDER"
exec 7>&-
# The server saw nobody's ends and keeps the connections: the relays are
# half-closed, and would hold their descriptors for minutes.
check "nobody's connections are half-closed" \
    wait_for 30 bash -c "(( \$(grep -c '^ended' '$WORK/linger.log') >= $ended_before + $ALONE ))"
# (Bounded far below the relays' half-close limit of 2 minutes.)
check "root's new connections work at once" wait_for 30 probe_is 0 20
check "and nobody's" wait_for 30 probe_is 65534 20
check "the log says idle half-closed connections were reset for them" \
    grep -q "文件描述符紧张: 已重置 [0-9]* 个单向已结束且空闲的连接" "$WORK/engine.log"

# ---- 5. stop ----------------------------------------------------------------------------
check "SIGTERM stops it" stop_engine TERM
check "no route of ours is left ($(ours | wc -l))" eval '[[ -z "$(ours)" ]]'

netns_end
