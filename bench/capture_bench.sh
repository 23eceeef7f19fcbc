#!/usr/bin/env bash
# The capture measured against the two paths a user could take instead, in
# ONE run on the same machine, printed as ratios:
#  - a trivial TUN-to-TUN packet forwarder (no TCP of ours): bulk upload and
#    download with 1 and 4 flows (iperf3), and CPU seconds per GB moved;
#  - redsocks with an iptables REDIRECT rule and microsocks, the kernel-based
#    transparent proxy of Linux: short connections (connect, 4-octet request,
#    64-octet reply, close; 16 at a time) with p50/p99 latency and CPU per
#    connection, and memory per idle connection with 1,000 and 5,000 held;
#  - the capture itself with 5,000 idle connections held: bulk download and
#    short connections against the figures without them, and idle CPU.
# The engine runs in a client namespace with a veth "physical card" towards a
# server namespace; redsocks in a second client namespace on the same server.
#
# Root only. Every namespace it makes is deleted on exit, also on failure.
# Usage: bench/capture_bench.sh [<build dir>]   (default build/release; needs
# its corvanta, bench/tun_forwarder and bench/conn_load)
# Environment: BENCH_SECS (seconds per bulk or rate run, default 5);
# ENGINE_BIN (another corvanta binary, e.g. an older build, to compare).
set -euo pipefail
BUILD=$(realpath "${1:-build/release}")
ENGINE_BIN=${ENGINE_BIN:-$BUILD/src/apps/corvanta}
FORWARDER_BIN=$BUILD/bench/tun_forwarder
LOAD_BIN=$BUILD/bench/conn_load
SECS=${BENCH_SECS:-5}
for b in "$ENGINE_BIN" "$FORWARDER_BIN" "$LOAD_BIN"; do
    [[ -x $b ]] || { echo "missing program $b (build the release preset)" >&2; exit 2; }
done
for p in iperf3 redsocks microsocks iptables python3; do
    command -v "$p" >/dev/null || { echo "missing $p (scripts/deps.sh installs it)" >&2; exit 2; }
done
[[ $(id -u) == 0 ]] || { echo "capture_bench.sh needs root (it makes network namespaces)" >&2; exit 2; }

TAG=cvb$$
N=${TAG}n    # servers
H=${TAG}h    # Corvanta's client side
R=${TAG}r    # redsocks' client side
FA=${TAG}a   # forwarder client side
FB=${TAG}b   # forwarder server side
WORK=$(mktemp -d /tmp/corvanta-bench.XXXXXX)
PIDS=()
cleanup() {
    set +e
    exec 7>&- 8>&- 2>/dev/null
    for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null; done
    sleep 0.5
    for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
    wait 2>/dev/null
    for ns in "$H" "$R" "$N" "$FA" "$FB"; do ip netns del "$ns" 2>/dev/null; done
    if [[ -n ${KEEP_WORK:-} ]]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# redsocks holds two descriptors per connection.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= 12000)) || { echo "needs at least 12000 open files (ulimit -n)" >&2; exit 2; }

# (Background programs are started with `ip netns exec` itself, never through
# a function, so that $! is the program's own pid.)
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }  # user + system, in 1/100 s
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
wait_for() {  # wait_for <file> <text>: up to 10 s
    for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "timed out waiting for '$2' in $1:" >&2
    cat "$1" >&2
    return 1
}
client_tuning() {  # many short connections from one namespace
    in_ns "$1" sysctl -qw net.ipv4.ip_local_port_range="10000 65000" net.ipv4.tcp_tw_reuse=1
}

# ---- namespaces ----------------------------------------------------------
ip netns add "$N"
ip -n "$N" link set lo up
ip -n "$N" addr add 203.0.113.10/32 dev lo
for side in "$H:192.0.2" "$R:198.51.100"; do
    ns=${side%%:*}
    net=${side#*:}
    ip netns add "$ns"
    ip link add veth0 netns "$ns" type veth peer name "v-$ns" netns "$N"
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$net.2/24" dev veth0
    ip -n "$ns" link set veth0 up
    ip -n "$ns" route add default via "$net.1"
    ip -n "$N" addr add "$net.1/24" dev "v-$ns"
    ip -n "$N" link set "v-$ns" up
    client_tuning "$ns"
done
ip netns exec "$N" iperf3 -s -B 203.0.113.10 -p 5201 >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$N" "$LOAD_BIN" serve 203.0.113.10 7000 >/dev/null 2>&1 &
PIDS+=($!)

# (forwarder) client namespace FA and server namespace FB joined only by the
# forwarder's two TUN devices.
ip netns add "$FA"
ip netns add "$FB"
ip -n "$FA" link set lo up
ip -n "$FB" link set lo up
"$FORWARDER_BIN" "$FA" cvfwd0 "$FB" cvfwd1 >"$WORK/forwarder.log" 2>&1 &
FORWARDER=$!
PIDS+=($FORWARDER)
wait_for "$WORK/forwarder.log" ready
ip -n "$FA" link set cvfwd0 up
ip -n "$FA" addr add 192.0.2.2/24 dev cvfwd0
ip -n "$FA" route add 203.0.113.0/24 dev cvfwd0
ip -n "$FB" link set cvfwd1 up
ip -n "$FB" addr add 203.0.113.10/24 dev cvfwd1
ip -n "$FB" route add 192.0.2.0/24 dev cvfwd1
ip netns exec "$FB" iperf3 -s -B 203.0.113.10 -p 5201 >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5

# ---- measuring -----------------------------------------------------------
# bulk <client namespace> <pid whose CPU counts> [iperf3 args] -> "<MB/s> <CPU-s per GB>"
bulk() {
    local ns=$1 pid=$2
    shift 2
    local t0 out t1
    t0=$(cpu_ticks "$pid")
    out=$(in_ns "$ns" timeout $((SECS + 30)) iperf3 -c 203.0.113.10 -p 5201 -t "$SECS" -J "$@")
    t1=$(cpu_ticks "$pid")
    python3 -c '
import json, sys
end = json.loads(sys.argv[1])["end"]["sum_received"]
gb = end["bytes"] / 1e9
cpu = (int(sys.argv[3]) - int(sys.argv[2])) / 100.0
print("%.1f %.2f" % (end["bits_per_second"] / 8e6, cpu / gb if gb > 0 else float("nan")))' "$out" "$t0" "$t1"
}
# rate <client namespace> <pid...> -> "<conn/s> <p50 us> <p99 us> <failures> <CPU ms per connection>"
rate() {
    local ns=$1
    shift
    local t0=0 t1=0 p out
    for p in "$@"; do t0=$((t0 + $(cpu_ticks "$p"))); done
    out=$(in_ns "$ns" timeout $((SECS + 40)) "$LOAD_BIN" rate 203.0.113.10 7000 "$SECS" 16) || out="nan nan nan nan"
    for p in "$@"; do t1=$((t1 + $(cpu_ticks "$p"))); done
    awk -v o="$out" -v c=$((t1 - t0)) -v s="$SECS" 'BEGIN { split(o, f, " ");
        n = f[1] * s; printf "%s %s %s %s %.3f\n", f[1], f[2], f[3], f[4], (n > 0 ? c * 10 / n : 0) }'
}
# Opens <count> more idle connections from a namespace; the holders read the
# fifo and end when the script closes its end of it (fd 7 for Corvanta, 8
# for redsocks).
hold() {  # hold <namespace> <fifo> <count> <log>
    ip netns exec "$1" "$LOAD_BIN" hold 203.0.113.10 7000 "$3" <"$2" >"$4" 2>&1 &
    PIDS+=($!)
    wait_for "$4" "held $3"
}
# Sum of the pids' CPU ticks over <seconds>, as a share of one core.
idle_cpu() {
    local secs=$1
    shift
    local t0=0 t1=0 p
    for p in "$@"; do t0=$((t0 + $(cpu_ticks "$p"))); done
    sleep "$secs"
    for p in "$@"; do t1=$((t1 + $(cpu_ticks "$p"))); done
    awk -v d=$((t1 - t0)) -v s="$secs" 'BEGIN { printf "%.3f\n", d / 100.0 / s }'
}
settle() { sleep 2; }  # lets connection set-up and clean-up finish between runs

echo "measuring: TUN forwarder bulk" >&2
f_up1=$(bulk "$FA" "$FORWARDER")
f_down1=$(bulk "$FA" "$FORWARDER" -R)
f_up4=$(bulk "$FA" "$FORWARDER" -P 4)
f_down4=$(bulk "$FA" "$FORWARDER" -R -P 4)

# ---- redsocks + iptables + microsocks ------------------------------------
# microsocks binds its outgoing connections to .3, which the REDIRECT rule
# leaves alone, so that only the applications' connections are redirected.
# redsocks: room for 5,000 connections, and without splice, whose two pipes
# per connection would need more descriptors than the limit allows.
ip -n "$R" addr add 198.51.100.3/24 dev veth0
cat >"$WORK/redsocks.conf" <<'CONF'
base { log_debug = off; log_info = off; log = stderr; daemon = off; redirector = iptables;
       redsocks_conn_max = 5500; }
redsocks { local_ip = 127.0.0.1; local_port = 12345; ip = 127.0.0.1; port = 1080; type = socks5;
           listenq = 4096; splice = false; }
CONF
ip netns exec "$R" microsocks -i 127.0.0.1 -p 1080 -b 198.51.100.3 >"$WORK/microsocks.log" 2>&1 &
MICROSOCKS=$!
PIDS+=($MICROSOCKS)
ip netns exec "$R" redsocks -c "$WORK/redsocks.conf" >"$WORK/redsocks.log" 2>&1 &
REDSOCKS=$!
PIDS+=($REDSOCKS)
in_ns "$R" iptables -t nat -A OUTPUT -p tcp -d 203.0.113.0/24 ! -s 198.51.100.3 -j REDIRECT --to-ports 12345
sleep 0.5

echo "measuring: redsocks short connections and idle memory" >&2
r_rate=$(rate "$R" "$REDSOCKS" "$MICROSOCKS")
settle
r_rss0=$(rss_kib "$REDSOCKS")
m_rss0=$(rss_kib "$MICROSOCKS")
mkfifo "$WORK/hold-r"
exec 8<>"$WORK/hold-r"
hold "$R" "$WORK/hold-r" 1000 "$WORK/hold-r1.log"
sleep 1
r_rss1=$(rss_kib "$REDSOCKS")
m_rss1=$(rss_kib "$MICROSOCKS")
hold "$R" "$WORK/hold-r" 4000 "$WORK/hold-r2.log"
sleep 1
r_rss5=$(rss_kib "$REDSOCKS")
m_rss5=$(rss_kib "$MICROSOCKS")
r_idle=$(idle_cpu "$SECS" "$REDSOCKS" "$MICROSOCKS")
exec 8>&-
settle

# ---- Corvanta --------------------------------------------------------------
cat >"$WORK/config.yaml" <<'CONF'
tun: {name: cvbench0, address: 10.255.0.2/24, mtu: 1500, bypass_subnets: []}
dns: {fake_ip: true, fake_ip_pool: 198.18.0.0/15, upstream: []}
outbounds:
  - tag: direct
    protocol: {type: Direct}
rules: []
CONF
(cd "$WORK" && exec ip netns exec "$H" "$ENGINE_BIN" run --config "$WORK/config.yaml") >"$WORK/engine.log" 2>&1 &
ENGINE=$!
PIDS+=($ENGINE)
# Without a ready engine the runs would quietly measure the kernel path.
wait_for "$WORK/engine.log" "核心引擎已就绪"

echo "measuring: Corvanta bulk" >&2
c_up1=$(bulk "$H" "$ENGINE")
c_down1=$(bulk "$H" "$ENGINE" -R)
c_up4=$(bulk "$H" "$ENGINE" -P 4)
c_down4=$(bulk "$H" "$ENGINE" -R -P 4)
settle
echo "measuring: Corvanta short connections and idle memory" >&2
c_rate=$(rate "$H" "$ENGINE")
sleep 12  # the stack's TIME-WAIT sockets of the rate run are gone after 10 s
c_rss0=$(rss_kib "$ENGINE")
mkfifo "$WORK/hold-c"
exec 7<>"$WORK/hold-c"
hold "$H" "$WORK/hold-c" 1000 "$WORK/hold-c1.log"
sleep 2
c_rss1=$(rss_kib "$ENGINE")
hold "$H" "$WORK/hold-c" 4000 "$WORK/hold-c2.log"
sleep 2
c_rss5=$(rss_kib "$ENGINE")
c_idle=$(idle_cpu "$SECS" "$ENGINE")
echo "measuring: Corvanta with 5,000 idle connections held" >&2
c_down1_held=$(bulk "$H" "$ENGINE" -R)
settle
c_rate_held=$(rate "$H" "$ENGINE")
exec 7>&-

# ---- report ----------------------------------------------------------------
for v in f_up1 f_down1 f_up4 f_down4 c_up1 c_down1 c_up4 c_down4 r_rate c_rate c_rate_held c_down1_held \
    r_rss0 r_rss1 r_rss5 m_rss0 m_rss1 m_rss5 c_rss0 c_rss1 c_rss5 r_idle c_idle; do
    echo "$v=${!v}"
done >"$WORK/raw.txt"
python3 - "$f_up1" "$f_down1" "$f_up4" "$f_down4" "$c_up1" "$c_down1" "$c_up4" "$c_down4" \
    "$r_rate" "$c_rate" "$c_rate_held" "$c_down1_held" \
    "$r_rss0 $r_rss1 $r_rss5" "$m_rss0 $m_rss1 $m_rss5" "$c_rss0 $c_rss1 $c_rss5" \
    "$r_idle" "$c_idle" <<'PY'
import sys
a = sys.argv[1:]
f = lambda s: [float(x) for x in s.split()]
fu1, fd1, fu4, fd4, cu1, cd1, cu4, cd4 = map(f, a[0:8])
rr, cr, crh, cdh = f(a[8]), f(a[9]), f(a[10]), f(a[11])
rrss, mrss, crss = f(a[12]), f(a[13]), f(a[14])
ridle, cidle = float(a[15]), float(a[16])
per = lambda r, n: (r[n] - r[0]) * 1024 / (1000 if n == 1 else 5000)
print("%-44s %12s %12s %8s  %s" % ("", "Corvanta", "peer", "ratio", "aim"))
def row(name, c, p, aim, fmt="%12.1f"):
    ratio = c / p if p else float("nan")
    print(("%-44s " + fmt + " " + fmt + " %8.2f  %s") % (name, c, p, ratio, aim))
print("vs TUN forwarder (MB/s)")
row("  bulk upload, 1 flow", cu1[0], fu1[0], ">= 0.9")
row("  bulk download, 1 flow", cd1[0], fd1[0], ">= 0.8")
row("  bulk upload, 4 flows", cu4[0], fu4[0], "")
row("  bulk download, 4 flows", cd4[0], fd4[0], "")
row("  CPU-s per GB, upload 1 flow", cu1[1], fu1[1], "")
row("  CPU-s per GB, download 1 flow", cd1[1], fd1[1], "<= 2.0")
row("  CPU-s per GB, upload 4 flows", cu4[1], fu4[1], "")
row("  CPU-s per GB, download 4 flows", cd4[1], fd4[1], "")
print("vs redsocks + iptables + microsocks (CPU: redsocks + microsocks; memory: redsocks alone)")
row("  short connections/s, 16 at a time", cr[0], rr[0], ">= 1.0")
row("  p50 latency (us)", cr[1], rr[1], "", "%12.0f")
row("  p99 latency (us)", cr[2], rr[2], "", "%12.0f")
row("  failed connections", cr[3], rr[3], "", "%12.0f")
row("  CPU ms per connection", cr[4], rr[4], "", "%12.3f")
row("  bytes per idle connection, 1,000 held", per(crss, 1), per(rrss, 1), "<= 8 KB", "%12.0f")
row("  bytes per idle connection, 5,000 held", per(crss, 2), per(rrss, 2), "<= 8 KB", "%12.0f")
print("    (microsocks, one thread per connection, adds %.0f and %.0f bytes)" % (per(mrss, 1), per(mrss, 2)))
row("  CPU share with 5,000 idle held", cidle, ridle, "~0", "%12.3f")
print("Corvanta with 5,000 idle connections held, against without")
row("  bulk download, 1 flow (MB/s)", cdh[0], cd1[0], ">= 0.7")
row("  short connections/s", crh[0], cr[0], "")
row("  p99 latency (us)", crh[2], cr[2], "", "%12.0f")
PY
