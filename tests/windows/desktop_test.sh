#!/bin/sh
# corvanta-gui.exe under Wine on an X display of the test's own (Xvfb), in a
# Wine prefix of its own, with a stand-in WebView2 runtime that records every
# call (tests/windows/webview2_standin.cpp), driven by desktop_probe.exe:
#
#   1. no runtime registered: the fatal start-up box names the missing
#      runtime, status 1, the engine was stopped (it never captured: Wine
#      has no Wintun driver, and a namespace may have no default route;
#      either way no route was added);
#   2. the runtime registered as EdgeUpdate does (pv under
#      HKLM\SOFTWARE\WOW6432Node) and laid out as the real one, in
#      C:\Program Files (x86)\Microsoft\EdgeWebView\Application\<version>:
#      the web view's settings, a resize, closing (hides), the tray's
#      update command (ExecuteScript), the tray's exit (status 0);
#   3. WebView2Loader.dll beside the program takes precedence.
#
#   tests/windows/desktop_test.sh <corvanta-gui.exe> <stand-in dll> <desktop_probe.exe>
#                                 <scripts/wine.sh> <wine prefix for this test>
set -eu
gui=$1 standin=$2 probe=$3 wine=$4 prefix=$5

dir=$(mktemp -d)
app="$dir/app"
xvfb="" pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null; then kill "$pid" 2> /dev/null || true; fi
  if [ -n "${CORVANTA_WINE_DISPLAY:-}" ]; then "$wine" "$prefix" stop-server; fi
  if [ -n "$xvfb" ]; then kill "$xvfb" 2> /dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL: $*" >&2
  for f in "$app/corvanta.log" "$dir/webview.txt" "$dir/gui.out"; do
    if [ -f "$f" ]; then sed "s|^|  $(basename "$f"): |" "$f" >&2; fi
  done
  exit 1
}
has() {  # has <file> <fixed text> <what>
  grep -qF -- "$2" "$1" 2> /dev/null || fail "$3: no \"$2\""
}
# Polls up to 60 s for a fixed text in a file, while the program runs.
wait_for() {  # wait_for <file> <fixed text>
  i=0
  while ! grep -qF -- "$2" "$1" 2> /dev/null; do
    kill -0 "$pid" 2> /dev/null || fail "corvanta-gui.exe ended before \"$2\""
    i=$((i + 1))
    [ $i -le 600 ] || fail "no \"$2\" within 60 s"
    sleep 0.1
  done
}
wine_run() { "$wine" "$prefix" run "$@"; }
probe() { wine_run "$probe" "$@" 2> /dev/null; }
start_gui() {
  wine_run "$app/corvanta-gui.exe" > "$dir/gui.out" 2>&1 &
  pid=$!
}
# The status the program ended with (waits at most 60 s).
finish_gui() {
  i=0
  while kill -0 "$pid" 2> /dev/null; do
    i=$((i + 1))
    [ $i -le 600 ] || fail "corvanta-gui.exe still runs after 60 s"
    sleep 0.1
  done
  status=0
  wait "$pid" || status=$?
  pid=""
}
record_has() { has "$dir/webview.txt" "$1" "stand-in runtime record"; }
# Items of the tray menu by the Down presses that reach them: Win32 menus
# stop on disabled items too (the title and the two status lines).
menu_update=7 menu_exit=9

# --- X display and Wine prefix ----------------------------------------------
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$dir/display" 2> /dev/null &
xvfb=$!
i=0
while [ ! -s "$dir/display" ]; do
  i=$((i + 1))
  [ $i -le 100 ] || fail "Xvfb gave no display within 10 s"
  sleep 0.1
done
export CORVANTA_WINE_DISPLAY=":$(cat "$dir/display")"
"$wine" "$prefix" start-server
# The systems the program is made for (Wine's own default is Windows 7).
wine_run winecfg.exe /v win10 > /dev/null 2>&1 || fail "winecfg /v win10"

key='HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
version=120.0.2210.91
runtime="$prefix/drive_c/Program Files (x86)/Microsoft/EdgeWebView"
wine_run reg.exe delete "$key" /f > /dev/null 2>&1 || true
rm -rf "$runtime"

mkdir -p "$app"
cp "$gui" "$app/corvanta-gui.exe"
cat > "$app/config.yaml" << 'EOF'
tun: {}
dns: {}
outbounds:
  - tag: direct
    protocol:
      type: Direct
rules: []
EOF
export CORVANTA_TEST_WEBVIEW2_RECORD="Z:$(echo "$dir/webview.txt" | tr / '\\')"

# --- 1. no runtime registered -----------------------------------------------
start_gui
probe answer-box > "$dir/box.txt" || fail "no fatal start-up box: $(cat "$dir/box.txt")"
finish_gui
[ "$status" -eq 1 ] || fail "status $status after the fatal start-up box, not 1"
has "$dir/box.txt" "Corvanta 遇到异常并退出：" "fatal box"
has "$dir/box.txt" "无法创建 WebView2 控件" "fatal box"
has "$dir/box.txt" "未找到 Microsoft Edge WebView2 运行时" "fatal box"
has "$app/corvanta.log" "[FATAL STARTUP ERROR]" "log"
# Compatibility mode, for want of the driver or of a default route (which
# the machine running the test may lack): the hint follows either way.
has "$app/corvanta.log" "提示: 若需使用系统级底层透明虚拟网卡分流" "log (compatibility mode)"
! grep -qF "正在配置 Wintun 分流网段路由" "$app/corvanta.log" || fail "log: split routes were configured"
has "$app/corvanta.log" "Corvanta 核心引擎已就绪" "log"
has "$app/corvanta.log" "Corvanta 已优雅退出并恢复物理网络。" "log (engine stopped)"
[ ! -e "$dir/webview.txt" ] || fail "a runtime was called although none is registered"

# --- 2. the installed runtime, found through the registry -------------------
wine_run reg.exe add "$key" /v pv /t REG_SZ /d "$version" /f > /dev/null 2>&1 || fail "reg add"
mkdir -p "$runtime/Application/$version/EBWebView/x64"
cp "$standin" "$runtime/Application/$version/EBWebView/x64/EmbeddedBrowserWebView.dll"
mv "$app/corvanta.log" "$dir/first.log"
start_gui
wait_for "$dir/webview.txt" "navigate "
wait_for "$app/corvanta.log" "企业级系统托盘图标与上下文菜单已初始化"
port=$(sed -n 's/.*控制台与集群中枢已启动: http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$app/corvanta.log" | head -n 1)
[ -n "$port" ] || fail "no control API port in the log"

record_has "entry runtime check=1 kind=0 user-data=null"
record_has "apartment sta"
record_has "arguments --disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required"
record_has "target 105.0.1343.22"
record_has "controller parent=Corvanta 透明分流控制台"
# Transparent over a system backdrop, opaque light grey without one.
if grep -qE "成功激活系统原生 (Mica|Acrylic)" "$app/corvanta.log"; then
  record_has "background 0,243,243,243"
else
  record_has "background 255,243,243,243"
fi
record_has "web-message 0"
record_has "script if (window.top === window.self) {\\n(function () {"
record_has "window.addEventListener('contextmenu'"
record_has "navigate http://127.0.0.1:$port"
# The guard is in place before the page is asked for.
[ "$(grep -n '^script ' "$dir/webview.txt" | cut -d: -f1)" -lt "$(grep -n '^navigate ' "$dir/webview.txt" | cut -d: -f1)" ] ||
  fail "navigated before the guard script was added"
grep -q "^navigate " "$dir/webview.txt" && [ "$(grep -c '^navigate ' "$dir/webview.txt")" -eq 1 ] ||
  fail "more than one navigation"
has "$app/corvanta.log" "WebView2 运行时 $version: C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\$version\\EBWebView\\x64\\EmbeddedBrowserWebView.dll" "log"

shown=$(probe window) || fail "no main window: $shown"
case $shown in visible=1*) ;; *) fail "the window is not shown: $shown" ;; esac
size=${shown#*client=}
record_has "bounds 0 0 ${size%x*} ${size#*x}"

resized=$(probe resize 900 640) || fail "resize: $resized"
size=${resized#*client=}
[ "$size" != "${shown#*client=}" ] || fail "the client area kept its size: $resized"
[ "$(grep '^bounds ' "$dir/webview.txt" | tail -n 1)" = "bounds 0 0 ${size%x*} ${size#*x}" ] ||
  fail "the web view does not follow the window ($resized)"

closed=$(probe close) || fail "close: $closed"
case $closed in visible=0*) ;; *) fail "closing did not hide the window: $closed" ;; esac
kill -0 "$pid" 2> /dev/null || fail "closing the window ended the program"

probe menu "$menu_update" || fail "tray menu (update)"
wait_for "$dir/webview.txt" "execute if (typeof openAboutModal === 'function') openAboutModal('update');"
! grep -q "^wrong-thread" "$dir/webview.txt" || fail "a call to the runtime off the window's thread"
probe menu "$menu_exit" || fail "tray menu (exit)"
finish_gui
[ "$status" -eq 0 ] || fail "status $status after the tray's exit, not 0"

# --- 3. WebView2Loader.dll beside the program -------------------------------
cp "$standin" "$app/WebView2Loader.dll"
rm "$dir/webview.txt"
start_gui
wait_for "$dir/webview.txt" "navigate http://127.0.0.1:"
record_has "entry loader browser-folder=null user-data=null"
probe menu "$menu_exit" || fail "tray menu (exit)"
finish_gui
[ "$status" -eq 0 ] || fail "status $status after the tray's exit, not 0"

echo "corvanta-gui.exe under Wine: fatal box without a runtime; web view through the registered runtime and the loader"
