#!/usr/bin/env bash
# End-to-end test: another user cannot lock the owner out of the control API.
# The engine (root) serves its control API on 127.0.0.1:9090 in the host
# namespace of netns_lib.sh, with the default update address
# http://127.0.0.1:39999, a port any user may bind. User `nobody` listens on
# 127.0.0.1:39999 and never answers (api_flood.py silent), then:
#
#   1. opens CHECK_COUNT (default 300) update checks at once and waits for
#      their answers: meanwhile root's /api/status answers every time, root's
#      theme change is applied and root's own update check is answered; every
#      one of nobody's checks ends, answered in the check's failure form (the
#      reply from the built-in values: 503 when nobody's share of the
#      long-job lane is taken, 200 for the few that ran and met the silent
#      server), or 503 busy when it got no slot (or gave its slot up), or
#      closed, never hanging and never announcing a release;
#   2. does the same with a 2 MiB body on each check: the engine's resident
#      memory stays within a bound, since the check takes no body and none is
#      read;
#   3. opens SLOW_COUNT (default 300) requests whose head never ends: root is
#      still served, and all of them are let go.
#
# Both namespaces, every process started here and every file are removed on
# every exit path. Root only.
# Usage: api_limits_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
CHECK_COUNT=${CHECK_COUNT:-300}
SLOW_COUNT=${SLOW_COUNT:-300}
BODY=$((2 * 1024 * 1024))
# What the engine may grow by under the flood, in KiB: the bodies it must
# not read come to 600 MiB; a few dozen connections' buffers, the sanitizer's
# bookkeeping and the allocator's slack stay far below this.
RSS_GROWTH_BOUND=$((100 * 1024))
source "$(dirname "$0")/netns_lib.sh"
netns_begin
# As in faults_test.sh: without the sanitizer's quarantine, freed blocks do
# not count as held, and the memory check sees only what is really held.
ENGINE_ENV="ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"

{
    config_head
    echo "rules: []"
} >"$WORK/config.yaml"

API=http://127.0.0.1:9090
# The reply to a connection that gets no slot: nothing of it was done.
BUSY='{"message":"服务繁忙: 同时处理的连接已达上限，本次请求未执行，请稍后再试","success":false}'
FLOOD=(/usr/bin/python3 "$HERE/api_flood.py")

# call <method> <path> <body>: root's request; the status on the first line,
# the body on the second.
call() {
    inhost timeout 60 curl -sS --max-time 50 -X "$1" -H 'Content-Type: application/json' --data-binary "$3" \
        -w '\n%{http_code}\n' "$API$2" 2>&1 | tail -n 2 | tac || true
}
status_of() { head -n1 <<<"$1"; }
body_of() { tail -n +2 <<<"$1"; }

start_engine
BUILTIN=$(body_of "$(call GET /api/system/check_update '')")
check "without an update server the check answers from the built-in values (${BUILTIN:0:80})" \
    eval '[[ $BUILTIN == *"\"has_update\":false"* && $BUILTIN == *"\"packages\":null"* ]]'

bg_as_nobody "${FLOOD[@]}" silent 127.0.0.1 39999 >"$WORK/silent.log" 2>&1
check "nobody listens on the update address" wait_for 20 grep -q listening "$WORK/silent.log"

# flood <log> <body octets>: nobody's update checks, in the background
# (FLOODER); returns once they are all sent.
flood() {
    bg_as_nobody "${FLOOD[@]}" checks 9090 "$CHECK_COUNT" "$2" >"$1" 2>&1
    FLOODER=$!
    wait_for 120 grep -q "^sent" "$1" || true
}
# answered_as_failures <log>: every one of nobody's checks ended, none with
# anything but the check's failure form.
answered_as_failures() {
    local log=$1 bodies
    check "nobody's checks all end" wait_for 200 bash -c "! kill -0 $FLOODER 2>/dev/null"
    grep -v "^body: " "$log"
    check "none was left hanging" grep -qx "hanging: 0" "$log"
    check "every status is 200 or 503" \
        eval '! grep "^status " "$log" | grep -v " 200 OK: \| 503 Service Unavailable: " | grep -q .'
    bodies=$(grep "^body: " "$log" | sed 's/^body: //' | grep -vxF "$BUSY" | sort -u || true)
    check "every reply is the check's failure form or busy ($(wc -l <<<"$bodies") distinct)" \
        eval '[[ $bodies == "$BUILTIN" ]]'
}

# ---- 1. update checks ---------------------------------------------------------------------
flood "$WORK/checks.log" 0
answered=0
for i in $(seq 1 30); do
    [[ $(status_of "$(call GET /api/status '')") == 200 ]] && answered=$((answered + 1))
done
check "root's /api/status answered 30 of 30 times ($answered)" eval '((answered == 30))'
reply=$(call POST /api/system/theme '{"theme":"dark"}')
check "root's theme change is applied ($reply)" \
    eval '[[ $(status_of "$reply") == 200 && $(body_of "$reply") == *"\"success\":true"* ]]'
check "and saved" grep -q '"dark"' "$WORK/theme.json"
reply=$(call GET /api/system/check_update '')
check "root's update check is answered, from the built-in values ($(status_of "$reply"))" \
    eval '[[ $(status_of "$reply") == 200 && $(body_of "$reply") == "$BUILTIN" ]]'
answered_as_failures "$WORK/checks.log"
check "the lane's share turned some away at once (503)" \
    grep -q "^status HTTP/1.1 503 Service Unavailable: " "$WORK/checks.log"

# ---- 2. update checks with large bodies -------------------------------------------------
baseline=$(settled_rss)
flood "$WORK/bodies.log" "$BODY"
peak=$(rss_kib)
while kill -0 "$FLOODER" 2>/dev/null && ((SECONDS < 600)); do
    now=$(rss_kib)
    ((now > peak)) && peak=$now
    sleep 0.2
done
check "the engine grew by $(((peak - baseline) / 1024)) MiB, within $((RSS_GROWTH_BOUND / 1024)) MiB" \
    eval '((peak - baseline < RSS_GROWTH_BOUND))'
answered_as_failures "$WORK/bodies.log"

# ---- 3. heads that never end ------------------------------------------------------------
bg_as_nobody "${FLOOD[@]}" slow 9090 "$SLOW_COUNT" >"$WORK/slow.log" 2>&1
wait_for 60 grep -q "^opened" "$WORK/slow.log" || true
check "root is served while they are held" eval '[[ $(status_of "$(call GET /api/status "")") == 200 ]]'
check "nobody's slow heads are all let go" wait_for 90 grep -q "^closed by the server: $SLOW_COUNT$" "$WORK/slow.log"
check "the service still answers" eval '[[ $(status_of "$(call GET /api/status "")") == 200 ]]'
netns_end
