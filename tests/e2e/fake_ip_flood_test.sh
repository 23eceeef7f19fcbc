#!/usr/bin/env bash
# End-to-end test: a flood of DNS names from one account can neither take
# the fake address of another account's live connection or recent answer,
# nor keep other accounts from getting addresses for new names, nor fill the
# log. The engine (root) captures in the host namespace of netns_lib.sh:
#
#   1. the victim (root) resolves victim.example through the fake-IP DNS and
#      keeps a connection to its fake address open, a request half sent;
#      then it resolves fresh.example and connects to nothing yet;
#   2. user `nobody` asks the fake-IP DNS for more distinct names than the
#      pool has addresses (n<i>.attacker.example, which the network's DNS
#      sends to the attacker's web server), and then for the same names
#      again: every name gets an answer, from nobody's own share of the
#      pool, which its names recycle;
#   3. afterwards root's two names still have their addresses: the held
#      connection, and new connections to either address, reach the
#      victim's web server; new names of root and of a second account get
#      addresses and reach their own servers; the attacker's answers never
#      held any of them, and the flood left a few log lines, not one per
#      query.
#
# On the network side: 203.0.113.10 (the victim's web server, port 8080),
# 203.0.113.11 (the second account's), 203.0.113.66 (the attacker's),
# 198.51.100.53 (DNS). Both namespaces, the second account, every process
# started here and every file are removed on every exit path. Root only.
# Usage: fake_ip_flood_test.sh <corvanta binary>   (FLOOD_COUNT: names asked)
set -euo pipefail

ENGINE_BIN=$1
FLOOD_COUNT=${FLOOD_COUNT:-66000}
POOL=65000
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32 203.0.113.11/32 203.0.113.66/32 198.51.100.53/32
make_second_user

ip netns exec "$NET_NS" python3 "$HERE/dns_server.py" 198.51.100.53 53 \
    victim.example=203.0.113.10 fresh.example=203.0.113.10 '*.victim.example=203.0.113.10' \
    '*.second.example=203.0.113.11' '*.attacker.example=203.0.113.66' &
PIDS+=($!)
start_web_server
echo victim >"$WORK/www/who.txt"
for who in attacker second; do
    mkdir -p "$WORK/www-$who"
    echo "$who" >"$WORK/www-$who/who.txt"
done
bg_innet python3 "$HERE/http_server.py" 203.0.113.66 8080 "$WORK/www-attacker" "$WORK/attacker.log"
bg_innet python3 "$HERE/http_server.py" 203.0.113.11 8080 "$WORK/www-second" "$WORK/second.log"
wait_for 10 innet dig +short +time=1 +tries=1 @198.51.100.53 victim.example
for server in 203.0.113.10 203.0.113.11 203.0.113.66; do
    wait_for 20 innet bash -c "exec 3<>/dev/tcp/$server/8080"
done

{
    config_head
    echo "rules: []"
} >"$WORK/config.yaml"
start_engine
check "capture is up" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"

# ---- 1. the victim's name, and a connection to it that stays open
fake=$(inhost timeout 10 dig +short +time=3 +tries=2 @10.255.0.1 victim.example A || true)
check "victim.example has a fake address ($fake)" eval '[[ $fake == 198.1[89].* ]]'

# Sends the first line of a request, says "held", and sends the rest once
# its standard input has a line; then prints the body of the reply.
HOLD_PY='
import socket, sys
s = socket.create_connection((sys.argv[1], 8080), timeout=60)
s.sendall(b"GET /who.txt HTTP/1.0\r\n")
print("held", flush=True)
sys.stdin.readline()
s.sendall(b"Host: victim.example\r\n\r\n")
reply = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    reply += chunk
print("reply", reply.split(b"\r\n\r\n", 1)[-1].decode().strip(), flush=True)
'
mkfifo "$WORK/hold.in"
# Opened for writing first (read-write: it does not wait for a reader), so
# that the holder's open for reading does not wait either.
exec 7<>"$WORK/hold.in"
bg_inhost python3 -c "$HOLD_PY" "$fake" <"$WORK/hold.in" >"$WORK/hold.out" 2>&1
# The capture record comes after the flow took its destination's domain.
check "the victim's connection is captured" \
    wait_for 20 grep -q "捕获连接: 进程=\[python3.*\] .* -> 目标 \[victim.example:8080\]" "$WORK/engine.log"
check "and stands" grep -q "^held" "$WORK/hold.out"

# A name asked for just before the flood, its connection still to come.
fresh=$(inhost timeout 10 dig +short +time=3 +tries=2 @10.255.0.1 fresh.example A || true)
check "fresh.example has a fake address ($fresh)" eval '[[ $fresh == 198.1[89].* && $fresh != "$fake" ]]'

# ---- 2. nobody's flood, and the same names once more
queries_before=$(grep -c "\[Fake-IP DNS\]" "$WORK/engine.log" || true)
start=$SECONDS
for pass in 1 2; do
    # (The system's python: root's PATH may name one nobody cannot run.)
    flood=$(as_nobody /usr/bin/python3 "$HERE/dns_flood.py" 10.255.0.1 53 "$FLOOD_COUNT" attacker.example \
        "$fresh" "$fake" 2>&1 || true)
    echo "flood of $FLOOD_COUNT names, pass $pass: $flood"
    answered=0 failed=0 distinct=0 watched=-1
    if [[ $flood =~ ^answered\ ([0-9]+)\ failed\ ([0-9]+)\ distinct\ ([0-9]+)\ watched\ ([0-9]+)$ ]]; then
        answered=${BASH_REMATCH[1]} failed=${BASH_REMATCH[2]} distinct=${BASH_REMATCH[3]} watched=${BASH_REMATCH[4]}
    fi
    # (Every name, less any whose every query was lost on the way.)
    check "pass $pass: nobody's names got answers ($answered, $failed not)" \
        eval '(( answered > FLOOD_COUNT - 1000 && answered + failed == FLOOD_COUNT ))'
    check "from its own share of the pool, at most half of it ($distinct addresses)" \
        eval '(( distinct <= POOL / 2 ))'
    check "never root's addresses ($watched times)" eval '(( watched == 0 ))'
done
took=$((SECONDS - start))
recycled=$(grep -c "Fake-IP 地址份额已用满: \[用户 65534\]" "$WORK/engine.log" || true)
check "nobody's recycling is logged, a few lines ($recycled)" eval '(( recycled >= 1 && recycled <= (took / 10 + 2) * 51 ))'
spent=$(grep -c "Fake-IP 地址均被活动连接占用或在 10 分钟内分配过" "$WORK/engine.log" || true)
check "and no name was refused ($spent lines)" eval '(( spent == 0 ))'

# ---- 3. the victim's addresses still stand for their names
again=$(inhost timeout 10 dig +short +time=3 +tries=2 @10.255.0.1 victim.example A || true)
check "victim.example keeps its address ($fake, now $again)" eval '[[ $again == "$fake" ]]'
again=$(inhost timeout 10 dig +short +time=3 +tries=2 @10.255.0.1 fresh.example A || true)
check "fresh.example keeps its address ($fresh, now $again)" eval '[[ $again == "$fresh" ]]'
who=$(inhost timeout 30 curl -sS --max-time 20 "http://$fresh:8080/who.txt" || true)
check "the first connection to the fresh address reaches the victim's server ($who)" eval '[[ $who == victim ]]'
echo go >&7
exec 7>&-
check "the held connection reaches the victim's server" wait_for 20 grep -q "^reply victim$" "$WORK/hold.out"
who=$(inhost timeout 30 curl -sS --max-time 20 "http://$fake:8080/who.txt" || true)
check "a new connection to the address reaches the victim's server ($who)" eval '[[ $who == victim ]]'

# New names of root and of the second account get addresses of their own,
# which lead to their servers.
for i in 1 2 3 4 5; do
    got=$(inhost timeout 10 dig +short +time=3 +tries=2 @10.255.0.1 "new$i.victim.example" A || true)
    check "root's new name $i gets an address ($got)" eval '[[ $got == 198.1[89].* ]]'
done
who=$(inhost timeout 30 curl -sS --max-time 20 "http://$got:8080/who.txt" || true)
check "and reaches root's server ($who)" eval '[[ $who == victim ]]'
second=$(as_second timeout 10 dig +short +time=3 +tries=2 @10.255.0.1 www.second.example A || true)
check "the second account's new name gets an address ($second)" eval '[[ $second == 198.1[89].* ]]'
who=$(as_second timeout 30 curl -sS --max-time 20 "http://$second:8080/who.txt" || true)
check "and reaches its server ($who)" eval '[[ $who == second ]]'
check "nothing reached the attacker's server" eval '[[ ! -s $WORK/attacker.log ]]'

# At most one spell's lines (50, and the count of those left out) for
# every 10 s the flood took, and two spells to spare.
queries=$(( $(grep -c "\[Fake-IP DNS\]" "$WORK/engine.log" || true) - queries_before ))
most=$(( (took / 10 + 2) * 51 ))
check "the flood left a few lines in the log, not one per query ($queries, at most $most)" \
    eval '(( queries <= most ))'

check "SIGINT stops the engine" stop_engine INT
netns_end
