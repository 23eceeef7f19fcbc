#!/usr/bin/env bash
# End-to-end test of capture: an engine in a "host" network namespace
# captures through its adapter with its real routes and relays to servers in
# a "network" namespace, joined by a veth pair:
#
#   host ns  veth-h 192.0.2.2/24, default via 192.0.2.1; the engine, clients
#   net ns   veth-n 192.0.2.1/24; on lo: 203.0.113.10 (web), 198.51.100.53
#            (DNS), 198.51.100.20 (SOCKS5, microsocks with a password),
#            198.51.100.30 (HTTP CONNECT, tinyproxy with a password)
#
# Both namespaces, every process started here and every file are removed on
# every exit path. Root only. Usage: capture_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32 198.51.100.53/32 198.51.100.20/32 198.51.100.30/32
# The proxies resolve names with the test's own DNS server, never the machine's.
mkdir -p "/etc/netns/$NET_NS"
echo "nameserver 198.51.100.53" >"/etc/netns/$NET_NS/resolv.conf"

# ---- servers -----------------------------------------------------------------
start_web_server
echo "hello through the capture" >"$WORK/www/hello.txt"
head -c 50000000 /dev/urandom >"$WORK/www/big.bin"
ip netns exec "$NET_NS" python3 "$HERE/dns_server.py" 198.51.100.53 53 \
    example.test=203.0.113.10 '*.proxied.test=203.0.113.10' other.test=203.0.113.10 &
PIDS+=($!)
ip netns exec "$NET_NS" microsocks -i 198.51.100.20 -p 1080 -b 198.51.100.20 -u sockuser -P sockpass >"$WORK/microsocks.log" 2>&1 &
PIDS+=($!)
cat >"$WORK/tinyproxy.conf" <<CONF
User nobody
Group nogroup
Port 8888
Listen 198.51.100.30
Bind 198.51.100.30
Timeout 60
MaxClients 300
LogLevel Info
BasicAuth httpuser httppass
ConnectPort 8080
CONF
ip netns exec "$NET_NS" tinyproxy -d -c "$WORK/tinyproxy.conf" >"$WORK/tinyproxy.log" 2>&1 &
PIDS+=($!)

{
    config_head
    cat <<'CONF'
  - tag: socks
    protocol:
      type: Socks5
      server: 198.51.100.20
      port: 1080
      username: sockuser
      password: sockpass
  - tag: http
    protocol:
      type: Http
      server: 198.51.100.30
      port: 8888
      username: httpuser
      password: httppass
  - tag: block
    protocol:
      type: Block
rules:
  - name: appA through SOCKS5
    applications: [appA]
    outbound: socks
  - name: appH through HTTP
    applications: [appH]
    outbound: http
  - name: appX blocked
    applications: [appX]
    outbound: block
  - name: proxied sub-domains through SOCKS5
    domains: ["*.proxied.test"]
    outbound: socks
CONF
} >"$WORK/config.yaml"

# Copies of one client under several names, for the per-application rules.
for name in appA appB appH appX; do cp "$(command -v curl)" "$WORK/$name"; done

wait_for 60 innet dig +short +time=1 +tries=1 @198.51.100.53 example.test
wait_for 60 innet bash -c 'exec 3<>/dev/tcp/203.0.113.10/8080'
wait_for 60 innet bash -c 'exec 3<>/dev/tcp/198.51.100.20/1080'
wait_for 60 innet bash -c 'exec 3<>/dev/tcp/198.51.100.30/8888'

ROUTES_BEFORE=$(host_routes)

fetch() {  # fetch <client> <url> [curl args...]
    local client=$1 url=$2
    shift 2
    inhost timeout 60 "$client" -sS --max-time 50 "$@" "$url"
}

start_engine
check "capture is up" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"

# 1. Fake-IP DNS through the adapter, then a name resolved through it.
answer=$(inhost timeout 30 dig +short +time=10 +tries=2 @10.255.0.1 example.test A || true)
check "dig through the adapter answers with a fake address ($answer)" eval '[[ $answer == 198.1[89].* ]]'
body=$(fetch curl http://example.test:8080/hello.txt || true)
check "curl example.test reaches the web server through the direct outbound" \
    eval '[[ $body == "hello through the capture" ]]'
check "the direct outbound came from the host namespace" eval '[[ $(peer_of /hello.txt) == 192.0.2.2 ]]'

# 2. Per-application split: SOCKS5, direct, HTTP CONNECT, block.
fetch "$WORK/appA" http://203.0.113.10:8080/hello.txt?a >/dev/null || true
check "appA goes through the SOCKS5 proxy" eval '[[ $(peer_of /hello.txt?a) == 198.51.100.20 ]]'
fetch "$WORK/appB" http://203.0.113.10:8080/hello.txt?b >/dev/null || true
check "appB goes direct" eval '[[ $(peer_of /hello.txt?b) == 192.0.2.2 ]]'
fetch "$WORK/appH" http://203.0.113.10:8080/hello.txt?h >/dev/null || true
check "appH goes through the HTTP CONNECT proxy" eval '[[ $(peer_of /hello.txt?h) == 198.51.100.30 ]]'
if fetch "$WORK/appX" http://203.0.113.10:8080/hello.txt?x >/dev/null 2>&1; then
    fail "appX is blocked"
else
    check "appX is blocked and nothing reaches the server" eval '[[ -z $(peer_of /hello.txt?x) ]]'
fi
check "the capture log names the rule and outbound" \
    grep -q "进程=\[appA\].*命中规则: \[appA through SOCKS5\] -> 转发: \[socks\]" "$WORK/engine.log"

# 3. Domain rule.
fetch curl http://www.proxied.test:8080/hello.txt?d >/dev/null || true
check "*.proxied.test goes through the SOCKS5 proxy" eval '[[ $(peer_of /hello.txt?d) == 198.51.100.20 ]]'
fetch curl http://other.test:8080/hello.txt?o >/dev/null || true
check "other names go direct" eval '[[ $(peer_of /hello.txt?o) == 192.0.2.2 ]]'

# 4. Bulk both ways, many connections, a server that closes.
want=$(sha256sum "$WORK/www/big.bin" | cut -d' ' -f1)
got=$(fetch curl http://203.0.113.10:8080/big.bin | sha256sum | cut -d' ' -f1)
check "50 MB download arrives intact" eval '[[ $got == "$want" ]]'
got=$(fetch curl http://203.0.113.10:8080/upload -T "$WORK/www/big.bin" || true)
check "50 MB upload arrives intact" eval '[[ $got == "$want" ]]'
for i in $(seq 1 200); do
    (fetch curl "http://203.0.113.10:8080/hello.txt?p$i" >"$WORK/par.$i" 2>&1 || echo failed >>"$WORK/par.$i") &
done
wait_for 120 bash -c "[[ \$(grep -l 'hello through the capture' $WORK/par.* 2>/dev/null | wc -l) -ge 200 ]]" || true
ok=$(grep -l "hello through the capture" "$WORK"/par.* | wc -l)
check "200 parallel connections all succeed ($ok)" eval '[[ $ok -eq 200 ]]'
# What the first few failed clients said, to tell a refusal from a time-out.
for f in $(grep -L "hello through the capture" "$WORK"/par.* | head -5); do
    echo "---- $f: $(tr '\n' ' ' <"$f")" >&2
done
start=$SECONDS
body=$(inhost timeout 20 curl -sS --http1.0 --max-time 15 http://203.0.113.10:8080/close || true)
check "a reply that ends by closing ends the client ($((SECONDS - start)) s)" \
    eval '[[ $body == "answered and closed" && $((SECONDS - start)) -lt 10 ]]'

# 5. Shut-down restores the routes.
check "the engine added its split routes" bash -c "ip netns exec $HOST_NS ip route | grep -q '0.0.0.0/1 dev cvtun0'"
check "SIGINT stops the engine" stop_engine INT
check "the log ends with the clean-up record" grep -q "Corvanta 已优雅退出并恢复物理网络" "$WORK/engine.log"
ROUTES_AFTER=$(host_routes)
check "every route the engine added is gone" eval '[[ "$ROUTES_AFTER" == "$ROUTES_BEFORE" ]]'

# A second engine in the same namespace starts and captures again.
start_engine
check "a second engine captures again" bash -c \
    "[[ \$(ip netns exec $HOST_NS timeout 60 curl -sS --max-time 50 http://203.0.113.10:8080/hello.txt) == 'hello through the capture' ]]"
check "SIGTERM stops it" stop_engine TERM

# Unprivileged: no adapter, compatibility mode with the hint, no route change.
cp "$ENGINE_BIN" "$WORK/corvanta"
chmod 755 "$WORK/corvanta"
chmod 644 "$WORK/config.yaml"
RUN=$((RUN + 1))
ln -sf "engine-$RUN.log" "$WORK/engine.log"
(cd "$WORK" && exec ip netns exec "$HOST_NS" setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$WORK/corvanta" run --config "$WORK/config.yaml") >"$WORK/engine-$RUN.log" 2>&1 &
ENGINE_PID=$!
wait_for 60 grep -q "Corvanta 核心引擎已就绪" "$WORK/engine.log" || true
check "unprivileged run stays in compatibility mode" grep -q "未能创建 TUN 虚拟网卡" "$WORK/engine.log"
check "with the Linux hint" grep -q "CAP_NET_ADMIN" "$WORK/engine.log"
check "unprivileged run stops" stop_engine INT
ROUTES_AFTER=$(host_routes)
check "and changed no route" eval '[[ "$ROUTES_AFTER" == "$ROUTES_BEFORE" ]]'

netns_end
