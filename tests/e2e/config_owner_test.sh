#!/usr/bin/env bash
# End-to-end test: one configuration, and its owner. `corvanta run` (root)
# is started in a working folder that anyone may write, with --config naming
# other.yaml in a folder of root's; user `nobody` plants a config.yaml in
# the working folder:
#
#   1. nobody's rule edit and exit are refused with 403: the owner is the
#      owner of the file the service runs on, not of a config.yaml beside
#      it, and the planted file is left alone;
#   2. the engine runs on other.yaml: appO's rule names `own`, which
#      other.yaml puts on the SOCKS5 proxy 198.51.100.1 and the planted
#      config.yaml on 198.51.100.2; after an outbound saved through the
#      control API appO still goes through 198.51.100.1 (checked at the web
#      server, which sees the proxy's address), and the save went into
#      other.yaml;
#   3. a configuration file that others could change refuses the start,
#      with a message naming it and what to do, for each way they could
#      (a table); an existing file of root's in a sticky folder starts.
#
# Both namespaces, every process started here and every file are removed on
# every exit path. Root only.
# Usage: config_owner_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
BIN=$(realpath "$ENGINE_BIN")
source "$(dirname "$0")/netns_lib.sh"
netns_begin 203.0.113.10/32 198.51.100.1/32 198.51.100.2/32

start_web_server
echo "hello" >"$WORK/www/hello.txt"
for proxy in 198.51.100.1 198.51.100.2; do
    # Bound to its own address: the web server's log tells the two apart.
    bg_innet microsocks -i "$proxy" -p 1080 -b "$proxy" >"$WORK/microsocks-$proxy.log" 2>&1
done
wait_for 60 innet bash -c 'exec 3<>/dev/tcp/203.0.113.10/8080'
wait_for 60 innet bash -c 'exec 3<>/dev/tcp/198.51.100.1/1080'
wait_for 60 innet bash -c 'exec 3<>/dev/tcp/198.51.100.2/1080'

# config <own's proxy address>: a configuration whose rule sends appO to `own`.
config() {
    config_head
    cat <<CONF
  - tag: own
    protocol:
      type: Socks5
      server: $1
      port: 1080
rules:
  - name: appO 走 own
    applications: [appO]
    outbound: own
CONF
}

mkdir -m 755 "$WORK/conf" && config 198.51.100.1 >"$WORK/conf/other.yaml"
mkdir "$WORK/work" && chmod 777 "$WORK/work"
cp "$(command -v curl)" "$WORK/appO"
as_nobody bash -c "$(declare -f config config_head); config 198.51.100.2 >'$WORK/work/config.yaml'"
cp "$WORK/work/config.yaml" "$WORK/planted.before"

API=http://127.0.0.1:9090
NOT_OWNER="只有运行 Corvanta 服务的账户或 config.yaml 的所有者可以更改分流配置与系统设置，已拒绝"
# call <user> <method> <path> <body>: the reply's status on the first line,
# its body on the second.
call() {
    local run=(inhost)
    [[ $1 == nobody ]] && run=(as_nobody)
    "${run[@]}" timeout 20 curl -sS --max-time 15 -X "$2" -H 'Content-Type: application/json' --data-binary "$4" \
        -w '\n%{http_code}\n' "$API$3" 2>&1 | tail -n 2 | tac || true
}
status_of() { head -n1 <<<"$1"; }
body_of() { tail -n +2 <<<"$1"; }
fetch() {  # fetch <query>: appO's request for hello.txt?<query>
    inhost timeout 60 "$WORK/appO" -sS --max-time 50 "http://203.0.113.10:8080/hello.txt?$1" >/dev/null || true
}

ENGINE_DIR=$WORK/work ENGINE_CONFIG=$WORK/conf/other.yaml start_engine
check "capture is up" grep -q "协议栈已成功建立并投入运行" "$WORK/engine.log"
wait_for 60 inhost curl -sf "$API/api/status"

# ---- 1. the planted config.yaml makes nobody no owner
reply=$(call nobody POST /api/rules '{"rule":{"name":"nobody-rule","outbound":"direct"}}')
check "nobody's rule edit is refused with 403 ($reply)" \
    eval '[[ $(status_of "$reply") == 403 && $(body_of "$reply") == *"$NOT_OWNER"* ]]'
reply=$(call nobody POST /api/system/exit '')
check "nobody's exit is refused with 403 ($reply)" \
    eval '[[ $(status_of "$reply") == 403 && $(body_of "$reply") == *"$NOT_OWNER"* ]]'
check "the service keeps running" eval 'kill -0 "$ENGINE_PID" && [[ $(status_of "$(call root GET /api/status "")") == 200 ]]'
check "the rules are other.yaml's" eval '[[ $(body_of "$(call nobody GET /api/rules "")") == *"appO 走 own"* ]]'
check "the planted file is left alone" cmp -s "$WORK/work/config.yaml" "$WORK/planted.before"

# ---- 2. the engine keeps other.yaml's outbounds after an edit through the API
fetch before
check "appO goes through own's proxy of other.yaml ($(peer_of '/hello.txt?before'))" \
    eval '[[ $(peer_of "/hello.txt?before") == 198.51.100.1 ]]'
reply=$(call root POST /api/proxies/save '{"tag":"extra","server":"192.0.2.77","port":1080}')
check "root saves an outbound ($reply)" eval '[[ $(body_of "$reply") == *"\"success\":true"* ]]'
check "into other.yaml" grep -q "192.0.2.77" "$WORK/conf/other.yaml"
check "and not into the working folder's config.yaml" cmp -s "$WORK/work/config.yaml" "$WORK/planted.before"
fetch after
check "appO still goes through own's proxy of other.yaml ($(peer_of '/hello.txt?after'))" \
    eval '[[ $(peer_of "/hello.txt?after") == 198.51.100.1 ]]'
check "the control API does not speak of another file" eval '! grep -q "控制台 API 不读取" "$WORK/engine.log"'
check "SIGINT stops the engine" stop_engine INT

# ---- 3. a file that others could change: the start is refused
UNTRUSTED="可被其他账户修改"
# variant <name> <folder mode> <folder group> <what the folder holds: file MODE | link>
variants=(
    "the file is writable by all|755|root|file 666"
    "its folder is writable by all|777|root|file 644"
    "its folder is writable by a shared group|775|users|file 644"
    "a link in a folder writable by all|777|root|link"
)
i=0
for variant in "${variants[@]}"; do
    IFS='|' read -r name folder_mode folder_group holds <<<"$variant"
    i=$((i + 1))
    dir="$WORK/refused-$i"
    mkdir "$dir" && chmod "$folder_mode" "$dir" && chgrp "$folder_group" "$dir"
    if [[ $holds == link ]]; then
        ln -s "$WORK/conf/other.yaml" "$dir/c.yaml"
    else
        config 198.51.100.1 >"$dir/c.yaml" && chmod "${holds#file }" "$dir/c.yaml"
    fi
    status=0
    out=$(cd "$WORK/work" && ip netns exec "$HOST_NS" timeout 20 "$BIN" run --config "$dir/c.yaml" 2>&1) || status=$?
    check "$name: the start is refused (status $status)" eval '[[ $status -eq 1 ]]'
    check "$name: and says why and what to do" \
        eval '[[ $out == *"配置文件 $dir/c.yaml $UNTRUSTED"*"chmod go-w "* ]]'
    [[ $status -eq 1 && $out == *"$UNTRUSTED"* ]] || echo "$out" | tail -n 5 >&2
done

mkdir "$WORK/sticky" && chmod 1777 "$WORK/sticky"
config 198.51.100.1 >"$WORK/sticky/c.yaml"
ENGINE_DIR=$WORK/work ENGINE_CONFIG=$WORK/sticky/c.yaml start_engine
check "an existing file of root's in a sticky folder starts" eval '! grep -q "$UNTRUSTED" "$WORK/engine.log"'
check "SIGINT stops it" stop_engine INT
netns_end
