#!/bin/sh
# corvanta.exe under Wine, as a user would run it:
#   run -c <config>   Wine has no Wintun driver, so the service stays in
#                     compatibility mode; its control API answers curl on
#                     Linux; Ctrl+C (SIGINT to its pid) stops it cleanly.
#   test-rule         with a UTF-16 process name that a rule names.
#   list-processes    finds itself with its image path.
#
#   tests/windows/smoke_test.sh <corvanta.exe> <scripts/wine.sh> <wine prefix>
set -eu
exe=$1 wine=$2 prefix=$3

dir=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null; then
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$dir/run.log" ]; then sed 's/^/  run: /' "$dir/run.log" >&2; fi
  exit 1
}
check() {  # check <file> <fixed text> <what>
  grep -qF -- "$2" "$1" || { sed 's/^/  | /' "$1" >&2; fail "$3: no \"$2\""; }
}
# Waits up to 60 s (bounded poll) for a fixed text in the service's log.
wait_for_log() {
  i=0
  while ! grep -qF -- "$1" "$dir/run.log"; do
    kill -0 "$pid" 2> /dev/null || fail "corvanta.exe ended before \"$1\""
    i=$((i + 1))
    [ $i -le 600 ] || fail "no \"$1\" within 60 s"
    sleep 0.1
  done
}

cat > "$dir/config.yaml" << 'EOF'
tun:
  name: CorvantaTun
  address: 10.255.0.2/24
  mtu: 1500
dns:
  fake_ip: true
  fake_ip_pool: 198.18.0.0/15
outbounds:
  - tag: direct
    protocol:
      type: Direct
  - tag: block
    protocol:
      type: Block
rules:
  - name: 浏览器拦截
    applications:
      - 浏览器.exe
    outbound: block
EOF
cd "$dir"

# --- run: compatibility mode, control API, Ctrl+C --------------------------
"$wine" "$prefix" run "$exe" run -c config.yaml > run.log 2>&1 &
pid=$!
wait_for_log "控制台与集群中枢已启动: http://127.0.0.1:"
wait_for_log "Corvanta 核心引擎已就绪"
check run.log "未能创建 Wintun 虚拟驱动" "no Wintun driver under Wine"
check run.log "提示: 若需使用系统级底层透明虚拟网卡分流" "compatibility mode hint"
port=$(sed -n 's/.*控制台与集群中枢已启动: http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' run.log | head -n 1)

curl -sS -m 10 "http://127.0.0.1:$port/api/status" > status.json || fail "GET /api/status"
check status.json '"running":true,"wintun_active":false,"engine_running":true' "GET /api/status"
check status.json '"rules_count":1' "GET /api/status"
grep -q '"active_flows_count":[0-9]' status.json || fail "GET /api/status: no connection count: $(cat status.json)"
curl -sS -m 10 "http://127.0.0.1:$port/api/system/info" > info.json || fail "GET /api/system/info"
check info.json '"target_arch":"x86_64","target_os":"windows"' "GET /api/system/info"

kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "corvanta.exe run ended with status $status after Ctrl+C"
check run.log "捕获到退出信号 (Ctrl+C)" "Ctrl+C"
check run.log "Corvanta 已优雅退出并恢复物理网络。" "clean stop"

# --- test-rule: a UTF-16 argument reaches the rules as UTF-8 ---------------
"$wine" "$prefix" run "$exe" test-rule -p 浏览器.exe -t www.example.com:443 -c config.yaml > rule.txt 2>&1 ||
  fail "test-rule: $(cat rule.txt)"
check rule.txt "测试进程: 浏览器.exe" "test-rule"
check rule.txt "命中规则: [浏览器拦截]" "test-rule"
check rule.txt "出站动作: [block]" "test-rule"

# --- list-processes: Toolhelp and the image path ----------------------------
"$wine" "$prefix" run "$exe" list-processes -f corvanta > processes.txt 2>&1 ||
  fail "list-processes: $(cat processes.txt)"
grep -Eq '^[0-9]+ +corvanta\.exe +[A-Z]:\\.*\\corvanta\.exe' processes.txt ||
  { sed 's/^/  | /' processes.txt >&2; fail "list-processes: no row for corvanta.exe with its path"; }

echo "corvanta.exe under Wine: run, test-rule and list-processes answered"
