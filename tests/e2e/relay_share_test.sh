#!/usr/bin/env bash
# End-to-end test: what relays carry is charged to a share of their own,
# never to a person's account. The engine (root) runs in the host namespace
# of netns_lib.sh with a soft limit of 128 descriptors and a hard one of 256,
# so its captured connections may hold 128; 203.0.113.10:7000 sends each
# connection one octet and never closes it (slow_reader.py linger). Two
# relays run there: microsocks of an account of its own (the second account)
# at 127.0.0.1:1080, the proxy of outbound local-socks, and a corvanta-agent
# of root at 127.0.0.1:1090. Nothing is ruled through a proxy: only the
# relays' own upstream connections enter the capture for what they carry.
# For each relay in turn, user `nobody` holds HOLD_COUNT (default 300)
# connections through it (none captured of its own), and meanwhile:
#   1. the relays' share gives way: their oldest connections are reset for
#      new ones, and the log says so;
#   2. root's new connections through the relay work, and so do root's and
#      another account's direct ones (past the headroom's few, which the
#      relays give up room for);
#   3. the relay's account is never refused for being over its share, nor
#      is root for what the relays carry. Root's own ended connections
#      linger half-closed until their open direction has been idle a while
#      (then they may be taken back), so its next round may wait for that.
# Root only. Usage: relay_share_test.sh <corvanta binary> <corvanta-agent binary>
set -euo pipefail

ENGINE_BIN=$1
AGENT_BIN=$2
HOLD_COUNT=${HOLD_COUNT:-300}
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32
make_second_user
ENGINE_PREFIX="prlimit --nofile=128:256"

start_linger_server
bg_as_second microsocks -i 127.0.0.1 -p 1080 2>"$WORK/microsocks.log"
start_root_agent "$AGENT_BIN" 127.0.0.1:1090
wait_for 10 inhost bash -c 'exec 3<>/dev/tcp/127.0.0.1/1080'

{
    config_head
    socks_outbound local-socks 1080
    echo "rules: []"
} >"$WORK/config.yaml"
start_engine
check "the engine captures" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"

# Connections to the linger server (slow_reader.py probe), through a SOCKS5
# relay when one is given, with the system's Python: nobody may not read
# another user's. probe_as <uid> <count> [relay]: "held <h> refused <r>".
PROBE=(/usr/bin/python3 "$HERE/slow_reader.py" probe 203.0.113.10 7000)
probe_as() {
    inhost setpriv --reuid="$1" --regid="$1" --clear-groups timeout 120 "${PROBE[@]}" "$2" ${3:+"$3"} </dev/null 2>&1 ||
        true
}
probe_is() { [[ "$(probe_as "$@")" == "held $2 refused 0" ]]; }
over_share() { grep -c "捕获连接超出公平份额: \[用户 $1\]" "$WORK/engine.log" || true; }

ROOT_OVER=0  # root's refusals for being over its share, but for its own lingering ones
for relay in 127.0.0.1:1080 127.0.0.1:1090; do
    root_over_before=$(over_share 0)
    replaced_before=$(grep -c "本机中转连接已达其份额: 已重置" "$WORK/engine.log" || true)
    mkfifo "$WORK/go"
    exec 7<>"$WORK/go"
    bg_as_nobody "${PROBE[@]}" "$HOLD_COUNT" "$relay" <"$WORK/go" >"$WORK/hold.log" 2>&1
    HOLDER=$!
    wait_for 180 grep -q "^held" "$WORK/hold.log" || cat "$WORK/hold.log" >&2
    check "nobody opened $HOLD_COUNT connections through $relay ($(cat "$WORK/hold.log"))" \
        grep -q "^held [1-9]" "$WORK/hold.log"
    check "the relays' oldest gave way to their new ones, and the log says so" \
        eval '(( $(grep -c "本机中转连接已达其份额: 已重置" "$WORK/engine.log" || true) > replaced_before ))'
    check "root's new connections through $relay work" probe_is 0 5 "$relay"
    check "root's direct connections work" probe_is 0 20
    check "another account's direct connections work" probe_is 4321 20
    ROOT_OVER=$((ROOT_OVER + $(over_share 0) - root_over_before))
    # One connection a try: a try of many served in part (its connections
    # became idle one after another, as they were opened) would leave new
    # ones that are not idle yet in their place, and so on at every try.
    check "root's work again, once its own ended connections may be taken back" wait_for 60 probe_is 0 1
    echo go >&7
    wait_for 60 bash -c "! kill -0 $HOLDER"
    exec 7>&-
    rm -f "$WORK/go"
done
check "the proxy's account was never over its share ($(over_share "$SECOND_UID"))" eval '[[ $(over_share "$SECOND_UID") == 0 ]]'
check "nor was root for what the relays carry ($ROOT_OVER)" eval '[[ $ROOT_OVER == 0 ]]'

check "SIGTERM stops it" stop_engine TERM
check "no route of ours is left ($(ours | wc -l))" eval '[[ -z "$(ours)" ]]'
netns_end
