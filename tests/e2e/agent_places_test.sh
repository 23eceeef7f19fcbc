#!/usr/bin/env bash
# End-to-end test: one account cannot take every client place of
# `corvanta-agent`. The agent (root) runs in the host namespace of
# netns_lib.sh on 127.0.0.1:1080 with a limit of 256 descriptors: its
# clients may hold 128, two each (the socket and the upstream one), so 64
# places; on the network side 203.0.113.10:7000 sends each connection one
# octet and never closes it (slow_reader.py linger). Clients connect through
# the agent (slow_reader.py probe over SOCKS5):
#   1. nobody holds all it may alone, all places but the headroom (56); the
#      rest are closed at once and that is logged;
#   2. while it holds them, root's and another account's clients are
#      served, and nobody's next one is closed at once;
#   3. once nobody lets go, its relays stay half-closed (the server never
#      closes), yet the places come back at once: root's, the other
#      account's and nobody's new clients are served, and the log says that
#      idle half-closed relays were reset for them.
# Root only. Usage: agent_places_test.sh <corvanta-agent binary>
set -euo pipefail

AGENT_BIN=$(realpath "$1")
# 128 descriptors less a headroom of an eighth, two a client.
ALONE=56
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32
make_second_user

start_linger_server
cat >"$WORK/agent.yaml" <<'CONF'
agent_id: places-e2e
listen_addr: 127.0.0.1:1080
watchdog_interval_secs: 3600
outbounds:
  - tag: direct
    protocol: {type: Direct}
rules: []
CONF
bg_inhost prlimit --nofile=256:256 env NO_COLOR=1 "$AGENT_BIN" run -c "$WORK/agent.yaml" >"$WORK/agent.log" 2>&1
AGENT_PID=$!
check "the agent listens" wait_for 60 grep -q "Corvanta Agent 已成功就绪" "$WORK/agent.log"

PROBE=(/usr/bin/python3 "$HERE/slow_reader.py" probe 203.0.113.10 7000)
# probe_as <uid> <count>: that account's clients through the agent; "held <h>
# refused <r>", closed at once (their relays stay half-closed).
probe_as() {
    local who=(setpriv --reuid="$1" --regid="$1" --clear-groups)
    [[ $1 == "$SECOND_UID" ]] && who=("${AS_SECOND[@]}")
    inhost "${who[@]}" timeout 60 "${PROBE[@]}" "$2" 127.0.0.1 1080 </dev/null 2>&1 || true
}
probe_is() { [[ "$(probe_as "$1" "$2")" == "held $2 refused 0" ]]; }

# ---- 1. nobody holds all it may -------------------------------------------------------
mkfifo "$WORK/go"
exec 7<>"$WORK/go"
bg_as_nobody "${PROBE[@]}" 100 127.0.0.1 1080 <"$WORK/go" >"$WORK/hold.log" 2>&1
HOLDER=$!
wait_for 120 grep -q "^held" "$WORK/hold.log" || cat "$WORK/hold.log" >&2
held=$(cat "$WORK/hold.log")
check "nobody holds all but the headroom, $ALONE, and the rest are closed ($held)" \
    eval "[[ \$held == 'held $ALONE refused $((100 - ALONE))' ]]"
check "nobody's refusals are logged" \
    grep -q "客户端连接超出公平份额: \[用户 65534\] 已占用 $ALONE 个客户端名额" "$WORK/agent.log"

# ---- 2. while it holds them --------------------------------------------------------------
check "root's clients are served" probe_is 0 2
check "another account's client is served" probe_is "$SECOND_UID" 1
# Root's first ones stay half-closed and hold its room in the headroom until
# idle for a while: then they give way. One client a try: a try of two
# served once, at the moment only one of them had become idle, would leave
# a new relay that is not idle yet in its place, and so on at every try.
check "root's are served again" wait_for 30 probe_is 0 1
one=$(probe_as 65534 1)
check "nobody's next client is closed at once ($one)" eval '[[ $one == "held 0 refused 1" ]]'

# ---- 3. nobody lets go -------------------------------------------------------------------
ended_before=$(grep -c "^ended" "$WORK/linger.log" || true)
echo go >&7
wait_for 60 bash -c "! kill -0 $HOLDER"
exec 7>&-
check "nobody's relays are half-closed" \
    wait_for 30 bash -c "(( \$(grep -c '^ended' '$WORK/linger.log') >= $ended_before + $ALONE ))"
# (Bounded far below the relays' half-close limit of 2 minutes.)
check "root's clients are served at once" wait_for 30 probe_is 0 10
check "and the other account's" wait_for 30 probe_is "$SECOND_UID" 10
check "and nobody's" wait_for 30 probe_is 65534 10
check "the log says idle half-closed relays were reset for them" \
    grep -q "文件描述符紧张: 已重置 [0-9]* 个单向已结束且空闲的连接，为新的客户端连接腾出位置" "$WORK/agent.log"

kill -INT "$AGENT_PID"
check "the agent stops" wait_for 30 bash -c "! kill -0 $AGENT_PID"
if ((FAILURES > 0)); then tail -n 40 "$WORK/agent.log" >&2; fi
netns_end
