#!/usr/bin/env bash
# End-to-end test: what makes a process a local proxy, and who may receive
# what is sent to one. The engine (root) captures in the host namespace of
# netns_lib.sh; two microsocks, run by an account of their own (the second
# account), are the proxies of outbounds local-socks (127.0.0.1:1080) and
# other-socks (127.0.0.1:1081). Rules block 203.0.113.66 and send
# 203.0.113.77 through local-socks; user `nobody` is the attacker.
#
#   1. A program of nobody that listens at another address of a proxy's
#      port (127.0.0.2, [::1], the card's 192.0.2.2, [::ffff:127.0.0.3]) or
#      at another address of the other outbound's port is no proxy: its
#      flow to 203.0.113.66 stays blocked and its flow to 203.0.113.77 goes
#      through local-socks, while microsocks' own upstream goes direct.
#   2. The account that listened at 127.0.0.1:1080 at start is noted. Once
#      microsocks is gone and nobody listens there, root's flow ruled to
#      local-socks is refused with a warning naming the outbound and both
#      accounts, and nobody's listener receives not one byte; once
#      microsocks listens there again under its account, root's flow goes
#      through it.
#
# Both namespaces, the second account, every process started here and every
# file are removed on every exit path. Root only.
# Usage: local_proxy_identity_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.66/32 203.0.113.77/32
make_second_user

mkdir -p "$WORK/www"
echo "through the local proxy" >"$WORK/www/hello.txt"
for address in 203.0.113.66 203.0.113.77; do
    bg_innet python3 "$HERE/http_server.py" "$address" 8080 "$WORK/www" "$WORK/peers-$address.log"
done
start_socks() {  # start_socks <port>: microsocks of the second account; its pid in SOCKS_PID
    bg_as_second microsocks -i 127.0.0.1 -p "$1" 2>>"$WORK/microsocks-$1.log"
    SOCKS_PID=$!
    wait_for 10 inhost bash -c "exec 3<>/dev/tcp/127.0.0.1/$1"
}
start_socks 1080
SOCKS_1080=$SOCKS_PID
start_socks 1081

{
    config_head
    socks_outbound local-socks 1080
    socks_outbound other-socks 1081
    cat <<'CONF'
rules:
  - name: 不得访问 203.0.113.66
    applications: null
    target_ips: [203.0.113.66]
    domains: null
    ports: null
    outbound: block
  - name: 203.0.113.77 经由本机代理
    applications: null
    target_ips: [203.0.113.77]
    domains: null
    ports: null
    outbound: local-socks
CONF
} >"$WORK/config.yaml"

# Listens at <address> <port>, then fetches /hello.txt from each target on
# port 8080 and prints "<target> reached" or "<target> refused".
cat >"$WORK/impostor.py" <<'PY'
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
listener.bind((host, port))
listener.listen(4)
for target in sys.argv[3:]:
    data = b""
    try:
        c = socket.create_connection((target, 8080), timeout=20)
        c.sendall(b"GET /hello.txt HTTP/1.0\r\nHost: " + target.encode() + b"\r\n\r\n")
        while True:
            d = c.recv(4096)
            if not d:
                break
            data += d
    except OSError:
        pass
    print(target, "reached" if data.startswith(b"HTTP/1.0 200") else "refused", flush=True)
PY
# Listens at 127.0.0.1:<port>; prints "listening", then "conn <octets>" for
# each connection once it ends (or after 10 s).
cat >"$WORK/fake_proxy.py" <<'PY'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(10)
    got = 0
    try:
        while True:
            d = c.recv(4096)
            if not d:
                break
            got += len(d)
    except OSError:
        pass
    print("conn", got, flush=True)
    c.close()
PY

captured() { grep -qE "\[TUN\] 捕获连接: 进程=\[$1\] .* -> 目标 \[$2\] \| 命中规则: \[$3\] -> 转发: \[$4\]" "$WORK/engine.log"; }
asked_for() { cat "$WORK"/microsocks-*.log | grep -c "connected to $1\$" || true; }
served() { grep -c " /hello.txt$" "$WORK/peers-$1.log" 2>/dev/null || true; }

wait_for 10 innet bash -c 'exec 3<>/dev/tcp/203.0.113.66/8080'
wait_for 10 innet bash -c 'exec 3<>/dev/tcp/203.0.113.77/8080'
start_engine
check "capture is up" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"
check "the account of local-socks' listener is noted at start" grep -q \
    "本机代理出站 \[local-socks\] 的监听地址 127.0.0.1:1080 由用户 $SECOND_UID 持有" "$WORK/engine.log"

# ---- 1. a listener at any other address is no proxy --------------------------------
PYTHON='python3[.0-9]*'
for form in "127.0.0.2 1080" "::1 1080" "192.0.2.2 1080" "::ffff:127.0.0.3 1080" "127.0.0.2 1081"; do
    read -r host port <<<"$form"
    served66=$(served 203.0.113.66)
    asked77=$(asked_for 203.0.113.77:8080)
    out=$(as_nobody timeout 90 /usr/bin/python3 "$WORK/impostor.py" "$host" "$port" 203.0.113.66 203.0.113.77 2>&1 || true)
    check "nobody listening at [$host]:$port does not reach blocked 203.0.113.66 ($(echo $out))" \
        eval '[[ $out == *"203.0.113.66 refused"* ]] && [[ $(served 203.0.113.66) == "$served66" ]]'
    check "its flow to 203.0.113.66 was blocked by its rule" \
        captured "$PYTHON" 203.0.113.66:8080 "不得访问 203.0.113.66" block
    check "its flow to 203.0.113.77 went through local-socks ($(echo $out))" \
        eval '[[ $out == *"203.0.113.77 reached"* ]] && [[ $(asked_for 203.0.113.77:8080) -eq $((asked77 + 1)) ]]'
    check "and was recorded so" captured "$PYTHON" 203.0.113.77:8080 "203.0.113.77 经由本机代理" local-socks
done
check "nobody's flows were never taken for a proxy's own" \
    eval '! captured "$PYTHON" ".*" 本地代理自身上游直连 direct'
check "microsocks' own upstream went direct" captured microsocks 203.0.113.77:8080 本地代理自身上游直连 direct

# ---- 2. another account at the proxy's address gets nothing --------------------------
kill -KILL "$SOCKS_1080"
wait "$SOCKS_1080" 2>/dev/null || true
wait_for 10 bash -c "! ip netns exec $HOST_NS bash -c 'exec 3<>/dev/tcp/127.0.0.1/1080'"
bg_as_nobody /usr/bin/python3 "$WORK/fake_proxy.py" 1080 >"$WORK/fake.log"
FAKE=$!
wait_for 10 grep -q listening "$WORK/fake.log"
served77=$(served 203.0.113.77)
body=$(inhost curl -sS --max-time 20 http://203.0.113.77:8080/hello.txt 2>&1 || true)
check "root's flow ruled to local-socks is refused while nobody listens there (${body:0:60})" \
    eval '[[ $body != "through the local proxy" ]] && [[ $(served 203.0.113.77) == "$served77" ]]'
check "with a warning naming the outbound and both accounts" grep -q \
    "本机代理出站 \[local-socks\] 的监听地址 127.0.0.1:1080 现由用户 65534 持有，而非最初的用户 $SECOND_UID: 已拒绝向其发送流量" \
    "$WORK/engine.log"
check "nobody's listener was connected to" wait_for 20 grep -q "^conn" "$WORK/fake.log"
check "and received not one byte ($(grep '^conn' "$WORK/fake.log" | tr '\n' ' '))" \
    eval '! grep "^conn" "$WORK/fake.log" | grep -qv "^conn 0$"'
kill -KILL "$FAKE"
wait "$FAKE" 2>/dev/null || true

start_socks 1080
body=$(inhost curl -sS --max-time 20 http://203.0.113.77:8080/hello.txt 2>&1 || true)
check "once microsocks listens there again under its account, root's flow goes through it ($body)" \
    eval '[[ $body == "through the local proxy" ]]'

check "SIGINT stops the engine" stop_engine INT
left=$(inhost ip route show proto 142)
check "no route of ours is left after the stop (${left})" test -z "$left"
netns_end
