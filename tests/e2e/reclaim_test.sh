#!/usr/bin/env bash
# End-to-end test: when descriptors run short, half-closed relays give way
# only once their open direction is idle, and the application learns that
# its connection was cut. The engine (root) runs in the host namespace of
# netns_lib.sh with a limit of 256 descriptors (captured connections may
# hold 128); on the network side 203.0.113.10:7000 sends each connection one
# octet and never closes it (slow_reader.py linger), 203.0.113.10:7001 sends
# 4 KB every 50 ms until told to stop, then closes (slow_reader.py paced).
# User `nobody` holds all it may (112) and then floods new connections, a
# few hundred at once, until room runs short:
#   1. root's download whose client has ended its own side (a half-closed
#      relay whose other direction still moves) runs on through the flood
#      and ends intact, with a clean end of stream;
#   2. root's half-closed connection whose server went quiet is taken back
#      for the flood once idle, and its application reads a reset, not an
#      end of stream; the log says so.
# Root only. Usage: reclaim_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32
ENGINE_PREFIX="prlimit --nofile=128:256"

# (The system's Python: nobody may not read another user's.)
READER=(/usr/bin/python3 "$HERE/slow_reader.py")
start_linger_server
bg_innet "${READER[@]}" paced 203.0.113.10 7001 "$WORK/stop" >"$WORK/paced.log"
wait_for 30 innet bash -c 'exec 3<>/dev/tcp/203.0.113.10/7001'
config_head >"$WORK/config.yaml"
echo "rules: []" >>"$WORK/config.yaml"
start_engine
check "the engine captures" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"

# nobody floods: rounds of connections opened at once (each reset or
# refused), until the engine says room ran short or `stop_when` holds.
flood_until() {  # flood_until <seconds> <command...>
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        as_nobody timeout 60 "${READER[@]}" flood 203.0.113.10 7000 200 </dev/null >>"$WORK/flood.log" 2>&1 || true
    done
}
short_of_room() { grep -q "文件描述符即将耗尽" "$WORK/engine.log"; }

mkfifo "$WORK/go"
exec 7<>"$WORK/go"
bg_as_nobody "${READER[@]}" probe 203.0.113.10 7000 300 <"$WORK/go" >"$WORK/hold.log" 2>&1
wait_for 120 grep -q "^held" "$WORK/hold.log" || cat "$WORK/hold.log" >&2
held=$(cat "$WORK/hold.log")
check "nobody holds all it may ($held)" eval '[[ $held == "held 112 refused 188" ]]'

# ---- 1. a half-closed download that moves ---------------------------------------------
bg_inhost "${READER[@]}" download 203.0.113.10 7001 >"$WORK/download.log" 2>&1
check "root's download starts" wait_for 30 grep -q "^started" "$WORK/download.log"
check "nobody's flood makes room run short" flood_until 120 short_of_room
touch "$WORK/stop"
check "root's download ends" wait_for 30 grep -q "^got" "$WORK/download.log"
# (The last: the readiness check above was a connection too.)
sent=$(grep "^sent" "$WORK/paced.log" | tail -n1 | cut -d' ' -f2)
got=$(grep "^got" "$WORK/download.log" || true)
check "root's download is whole and ends cleanly ($got of ${sent:-?})" \
    eval '[[ -n $sent && $got == "got $sent pattern ok end eof" ]]'
check "no download was cut for room" eval '! grep -q "文件描述符紧张" "$WORK/engine.log"'

# ---- 2. an idle half-closed connection -------------------------------------------------
bg_inhost "${READER[@]}" download 203.0.113.10 7000 >"$WORK/idle.log" 2>&1
check "root's half-closed connection gets its octet" wait_for 30 grep -q "^started" "$WORK/idle.log"
# (Offered once idle for a while: the flood goes on until then.)
check "nobody's flood takes it back once idle" flood_until 120 grep -q "^got" "$WORK/idle.log"
idle=$(grep "^got" "$WORK/idle.log" || true)
check "its application reads a reset, not an end of stream ($idle)" eval '[[ $idle == "got 1 pattern ok end reset" ]]'
check "the log says a half-closed connection was reset for room" \
    grep -q "文件描述符紧张: 已重置 [0-9]* 个单向已结束且空闲的连接" "$WORK/engine.log"

echo go >&7
exec 7>&-
check "SIGTERM stops it" stop_engine TERM
netns_end
