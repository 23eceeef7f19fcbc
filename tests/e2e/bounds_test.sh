#!/usr/bin/env bash
# End-to-end test of the engine's bounds, in the namespaces of netns_lib.sh,
# with on the network side 203.0.113.10 a server that sends each connection
# 8 MB of a fixed pattern (port 7000):
#   1. applications that do not read: HOLD_COUNT (default 60) connections
#      whose clients read nothing add only a bounded amount of memory (the
#      server is held back instead), and once they read, each gets every
#      byte in order;
#   2. a second `corvanta run` in the same namespace says that the service
#      runs and ends with status 1; the first keeps its routes and reports
#      its capture;
#   3. a split route deleted by hand is put back by the running capture;
#   4. a clean stop leaves no route of ours.
# Root only. Usage: bounds_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
HOLD_COUNT=${HOLD_COUNT:-60}
OCTETS=$((8 << 20))
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32
# As in faults_test.sh: without the sanitizer's quarantine, freed blocks do
# not count as held.
ENGINE_ENV="ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"

ip netns exec "$NET_NS" python3 "$HERE/slow_reader.py" serve 203.0.113.10 7000 "$OCTETS" &
PIDS+=($!)
wait_for 60 innet bash -c 'exec 3<>/dev/tcp/203.0.113.10/7000'
config_head >"$WORK/config.yaml"
echo "rules: []" >>"$WORK/config.yaml"
ROUTES_BEFORE=$(host_routes)
start_engine
check "the engine captures" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"

# ---- 1. applications that do not read -------------------------------------------
rss_before=$(settled_rss)
mkfifo "$WORK/go"
exec 7<>"$WORK/go"
ip netns exec "$HOST_NS" python3 "$HERE/slow_reader.py" hold 203.0.113.10 7000 "$HOLD_COUNT" "$OCTETS" \
    <"$WORK/go" >"$WORK/hold.log" 2>&1 &
HOLDER=$!
PIDS+=($HOLDER)
wait_for 60 grep -q "^held $HOLD_COUNT" "$WORK/hold.log" || cat "$WORK/hold.log" >&2
rss_held=$(settled_rss)
# Before, each such connection held about 3 MB. Now all of them together
# hold at most the budget across connections (16 MB) beyond a small start
# each, and the stack's pool of ring arrays keeps up to 24 MB; the rest is
# slack (a megabyte a connection, for the sanitizer's own overhead).
limit=$((rss_before + (16 + 24) * 1024 + HOLD_COUNT * 1024))
check "$HOLD_COUNT connections that do not read hold little ($rss_before -> $rss_held KiB, at most $limit)" \
    eval '(( rss_held <= limit ))'
echo go >&7
wait_for 120 bash -c "! kill -0 $HOLDER"
check "once they read, every byte arrives in order ($(cat "$WORK/hold.log"))" \
    grep -q "^ok $HOLD_COUNT bad 0" "$WORK/hold.log"
exec 7>&-

# ---- 2. a second instance ------------------------------------------------------
routes_of_first=$(ours)
mkdir "$WORK/second"
cp "$WORK/config.yaml" "$WORK/second/"
bin=$(realpath "$ENGINE_BIN")
(cd "$WORK/second" && exec ip netns exec "$HOST_NS" env ${ENGINE_ENV:-} "$bin" run --config config.yaml) \
    >"$WORK/second/out.log" 2>"$WORK/second/err.log" &
SECOND=$!
PIDS+=($SECOND)
status=0
if wait_for 60 bash -c "! kill -0 $SECOND"; then
    wait "$SECOND" || status=$?
else
    # It runs on: its stop is what removed the first one's routes.
    kill -TERM "$SECOND"
    wait "$SECOND" || true
    status=running
fi
check "the second instance ends with status 1 ($status)" eval '[[ $status == 1 ]]'
check "it says that the service runs ($(head -c 300 "$WORK/second/err.log"))" \
    grep -q "Corvanta 服务已在运行" "$WORK/second/err.log"
check "the first keeps its routes" eval '[[ "$(ours)" == "$routes_of_first" ]]'
for prefix in 0.0.0.0/1 128.0.0.0/1 198.18.0.0/15; do
    # (A here-string: under pipefail, grep -q ending first would fail the pipe.)
    check "the first keeps $prefix" grep -q "^$prefix dev cvtun0" <<<"$routes_of_first"
done
status=$(inhost curl -sS --max-time 30 http://127.0.0.1:9090/api/status || true)
check "/api/status of the first says wintun_active true ($status)" eval '[[ $status == *"\"wintun_active\":true"* ]]'

# ---- 3. a split route deleted by hand comes back ---------------------------------
inhost ip route del 128.0.0.0/1 dev cvtun0
check "the running capture puts 128.0.0.0/1 back" \
    wait_for 60 bash -c "ip netns exec $HOST_NS ip route show table all proto 142 | grep -q '^128.0.0.0/1 dev cvtun0'"
check "the log says so" grep -q "分流路由 128.0.0.0/1 已不再生效，正在重新添加" "$WORK/engine.log"

# ---- 4. clean stop -----------------------------------------------------------------
check "SIGTERM stops it" stop_engine TERM
check "no route of ours is left ($(ours | wc -l))" eval '[[ -z "$(ours)" ]]'
check "the routing table is as before" eval '[[ "$(host_routes)" == "$ROUTES_BEFORE" ]]'

netns_end
