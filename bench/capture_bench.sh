#!/usr/bin/env bash
# The capture measured against the paths a user could take instead, in ONE
# run on the same machine, printed as ratios. Every figure is taken in at
# least three repetitions that alternate the capture with its peer (so that
# the load of a shared machine falls on both alike), and the table shows the
# median with the spread of the repetitions.
#  - a TUN-to-TUN forwarder with the kernel's offloads (checksum and TSO, up
#    to 64 KB per read and write) and one queue and thread per flow
#    (bench/tun_forwarder --offload --queues 16), what a TUN device can carry:
#    bulk upload and download with 1, 4 and 16 flows (iperf3), each with the
#    CPU seconds per GB of both; the same forwarder with one queue and
#    without offloads (one packet per read and write) as a second reference;
#  - redsocks with an iptables REDIRECT rule, the kernel's transparent proxy,
#    and the capture, both sending through the SAME microsocks (the capture
#    by a Socks5 outbound): short connections (connect, 4-octet request,
#    64-octet reply, close; 1, 16 and 64 at a time) with p50/p99 latency and
#    CPU per connection (the proxy's own, microsocks' apart), and memory per
#    idle connection with 1,000 and 5,000 held;
#  - the capture on a fresh engine (started anew for each measure): memory
#    per idle connection before any bulk traffic, with 1,000 and 5,000 held
#    direct and 5,000 held through microsocks, CPU with 5,000 idle
#    connections once the engine is quiet, and bulk download with them held
#    against without;
#  - the capture's memory bounds: what 400 connections add whose clients
#    never read from a server that sends without end (a fresh engine), and
#    how far above its start the engine's memory stays 10 s after the bulk
#    and short-connection traffic has ended.
# The engine runs in a client namespace with a veth "physical card" towards a
# server namespace, which holds the servers and microsocks; redsocks runs in
# a second client namespace on the same server.
#
# Root only. Every namespace it makes is deleted on exit, also on failure.
# Usage: bench/capture_bench.sh [<build dir>]   (default build/release; needs
# its corvanta, bench/tun_forwarder and bench/conn_load)
# Environment: BENCH_SECS (seconds per bulk or rate run, default 5), BENCH_REPS
# (repetitions, at least 3, default 3), BENCH_PHASES (which measures to take:
# any of "bulk short memory", default all; the others show as nan), ENGINE_BIN (another corvanta binary,
# an older build say, to measure), KEEP_WORK=1 (keep the logs and raw figures).
set -euo pipefail
BUILD=$(realpath "${1:-build/release}")
ENGINE_BIN=${ENGINE_BIN:-$BUILD/src/apps/corvanta}
FORWARDER_BIN=$BUILD/bench/tun_forwarder
LOAD_BIN=$BUILD/bench/conn_load
SECS=${BENCH_SECS:-5}
REPS=${BENCH_REPS:-3}
PHASES=" ${BENCH_PHASES:-bulk short memory} "
phase() { [[ $PHASES == *" $1 "* ]]; }
((REPS >= 3)) || REPS=3
SLOW_READER=$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/slow_reader.py
for b in "$ENGINE_BIN" "$FORWARDER_BIN" "$LOAD_BIN"; do
    [[ -x $b ]] || { echo "missing program $b (build the release preset)" >&2; exit 2; }
done
for p in iperf3 redsocks microsocks iptables python3; do
    command -v "$p" >/dev/null || { echo "missing $p (scripts/deps.sh installs it)" >&2; exit 2; }
done
[[ $(id -u) == 0 ]] || { echo "capture_bench.sh needs root (it makes network namespaces)" >&2; exit 2; }

TAG=cvb$$
N=${TAG}n    # servers and microsocks
H=${TAG}h    # Corvanta's client side
R=${TAG}r    # redsocks' client side
FA=${TAG}a   # plain forwarder, client side
FB=${TAG}b   # plain forwarder, server side
OA=${TAG}c   # offload forwarder, client side
OB=${TAG}d   # offload forwarder, server side
SERVER=203.0.113.10
SOCKS=203.0.113.20
WORK=$(mktemp -d /tmp/corvanta-bench.XXXXXX)
RAW=$WORK/raw.txt
PIDS=()
ENGINE=
NETNS=$(cd "$(dirname "$0")/.." && pwd)/scripts/test-netns.sh
cleanup() {
    set +e
    exec 7>&- 8>&- 9>&- 2>/dev/null
    for p in "${PIDS[@]}" $ENGINE; do kill -INT "$p" 2>/dev/null; done
    sleep 0.5
    for p in "${PIDS[@]}" $ENGINE; do kill -KILL "$p" 2>/dev/null; done
    wait 2>/dev/null
    for ns in "$H" "$R" "$N" "$FA" "$FB" "$OA" "$OB"; do "$NETNS" del "$ns"; done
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
wait_for() {  # wait_for <file> <text>: up to 20 s
    for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "timed out waiting for '$2' in $1:" >&2
    cat "$1" >&2
    return 1
}
client_tuning() {  # many short connections from one namespace
    in_ns "$1" sysctl -qw net.ipv4.ip_local_port_range="10000 65000" net.ipv4.tcp_tw_reuse=1
}
record() { echo "$*" >>"$RAW"; }  # record <name> <repetition> <figures...>

# ---- namespaces ----------------------------------------------------------
"$NETNS" add "$N" $$
ip -n "$N" link set lo up
ip -n "$N" addr add "$SERVER/32" dev lo
ip -n "$N" addr add "$SOCKS/32" dev lo
for side in "$H:192.0.2" "$R:198.51.100"; do
    ns=${side%%:*}
    net=${side#*:}
    "$NETNS" add "$ns" $$
    ip link add veth0 netns "$ns" type veth peer name "v-$ns" netns "$N"
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$net.2/24" dev veth0
    ip -n "$ns" link set veth0 up
    ip -n "$ns" route add default via "$net.1"
    ip -n "$N" addr add "$net.1/24" dev "v-$ns"
    ip -n "$N" link set "v-$ns" up
    client_tuning "$ns"
done
# microsocks' own connections leave from here.
client_tuning "$N"
ip netns exec "$N" iperf3 -s -B "$SERVER" -p 5201 >/dev/null 2>&1 &
PIDS+=($!)
# Port 7000 goes through microsocks (short connections, redsocks' holds),
# 7001 direct (the capture's holds).
for port in 7000 7001; do
    ip netns exec "$N" "$LOAD_BIN" serve "$SERVER" "$port" >/dev/null 2>&1 &
    PIDS+=($!)
done
# Port 7002: a server that sends each connection data without end.
ip netns exec "$N" python3 "$SLOW_READER" serve "$SERVER" 7002 0 >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$N" microsocks -i "$SOCKS" -p 1080 >"$WORK/microsocks.log" 2>&1 &
MICROSOCKS=$!
PIDS+=($MICROSOCKS)
sleep 0.2
MICROSOCKS_THREADS=$(awk '/^Threads:/ { print $2 }' "/proc/$MICROSOCKS/status")

# Each forwarder joins a client and a server namespace only by its two TUN
# devices. forwarder <client ns> <server ns> <device prefix> [--offload]
forwarder() {
    local a=$1 b=$2 dev=$3
    shift 3
    "$NETNS" add "$a" $$
    "$NETNS" add "$b" $$
    ip -n "$a" link set lo up
    ip -n "$b" link set lo up
    "$FORWARDER_BIN" "$@" "$a" "${dev}0" "$b" "${dev}1" >"$WORK/$dev.log" 2>&1 &
    PIDS+=($!)
    echo $! >"$WORK/$dev.pid"
    wait_for "$WORK/$dev.log" ready
    ip -n "$a" link set "${dev}0" up
    ip -n "$a" addr add 192.0.2.2/24 dev "${dev}0"
    ip -n "$a" route add 203.0.113.0/24 dev "${dev}0"
    ip -n "$b" link set "${dev}1" up
    ip -n "$b" addr add "$SERVER/24" dev "${dev}1"
    ip -n "$b" route add 192.0.2.0/24 dev "${dev}1"
    ip netns exec "$b" iperf3 -s -B "$SERVER" -p 5201 >/dev/null 2>&1 &
    PIDS+=($!)
}
forwarder "$FA" "$FB" cvfwd
FORWARDER=$(cat "$WORK/cvfwd.pid")
forwarder "$OA" "$OB" cvofw --offload --queues 16
OFFLOAD_FORWARDER=$(cat "$WORK/cvofw.pid")

# redsocks redirects only what goes to the server; its own connection to
# microsocks goes out as it is. Room for 5,000 connections, and no splice,
# whose two pipes per connection would need more descriptors than allowed.
cat >"$WORK/redsocks.conf" <<CONF
base { log_debug = off; log_info = off; log = stderr; daemon = off; redirector = iptables;
       redsocks_conn_max = 9000; }
redsocks { local_ip = 127.0.0.1; local_port = 12345; ip = $SOCKS; port = 1080; type = socks5;
           listenq = 4096; splice = false; }
CONF
# A fresh redsocks for each repetition, as the engine is fresh for each
# measure: it keeps connections its clients left behind for a long time.
REDSOCKS=
start_redsocks() {
    if [[ -n $REDSOCKS ]]; then
        kill -INT "$REDSOCKS"
        wait "$REDSOCKS" 2>/dev/null || true
    fi
    ip netns exec "$R" redsocks -c "$WORK/redsocks.conf" >>"$WORK/redsocks.log" 2>&1 &
    REDSOCKS=$!
    PIDS+=($REDSOCKS)
    sleep 0.3
    REDSOCKS_FDS=$(ls "/proc/$REDSOCKS/fd" | wc -l)
}
in_ns "$R" iptables -t nat -A OUTPUT -p tcp -d "$SERVER" -j REDIRECT --to-ports 12345

# The capture: short connections (port 7000) through microsocks, bulk
# (iperf3) direct.
cat >"$WORK/config.yaml" <<CONF
tun: {name: cvbench0, address: 10.255.0.2/24, mtu: 1500, bypass_subnets: []}
dns: {fake_ip: true, fake_ip_pool: 198.18.0.0/15, upstream: []}
outbounds:
  - tag: direct
    protocol: {type: Direct}
  - tag: socks
    protocol: {type: Socks5, server: "$SOCKS", port: 1080}
rules:
  - {name: short, ports: ["7000"], outbound: socks}
CONF
start_engine() {
    : >"$WORK/engine.log"
    (cd "$WORK" && exec ip netns exec "$H" "$ENGINE_BIN" run --config "$WORK/config.yaml") >>"$WORK/engine.log" 2>&1 &
    ENGINE=$!
    # Without a ready engine the runs would quietly measure the kernel path.
    wait_for "$WORK/engine.log" "核心引擎已就绪"
    sleep 1
}
stop_engine() {
    kill -INT "$ENGINE"
    for _ in $(seq 100); do kill -0 "$ENGINE" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$ENGINE" 2>/dev/null || true
    wait "$ENGINE" 2>/dev/null || true
    ENGINE=
}

# ---- measuring -----------------------------------------------------------
# bulk <client namespace> <pid whose CPU counts> [iperf3 args] -> "<MB/s> <CPU-s per GB>"
bulk() {
    local ns=$1 pid=$2
    shift 2
    local t0 out t1
    t0=$(cpu_ticks "$pid")
    out=$(in_ns "$ns" timeout $((SECS + 30)) iperf3 -c "$SERVER" -p 5201 -t "$SECS" -J "$@") || out='{}'
    t1=$(cpu_ticks "$pid")
    python3 -c '
import json, sys
try:
    end = json.loads(sys.argv[1])["end"]["sum_received"]
except (KeyError, ValueError):
    print("nan nan"); sys.exit()
gb = end["bytes"] / 1e9
cpu = (int(sys.argv[3]) - int(sys.argv[2])) / 100.0
print("%.1f %.2f" % (end["bits_per_second"] / 8e6, cpu / gb if gb > 0 else float("nan")))' "$out" "$t0" "$t1"
}
# rate <client namespace> <at a time> <proxy pid> -> "<conn/s> <p50 us> <p99 us>
# <failures> <CPU ms per connection of the proxy> <of microsocks>"
rate() {
    local ns=$1 parallel=$2 pid=$3
    local p0 p1 m0 m1 out
    p0=$(cpu_ticks "$pid")
    m0=$(cpu_ticks "$MICROSOCKS")
    out=$(in_ns "$ns" timeout $((SECS + 40)) "$LOAD_BIN" rate "$SERVER" 7000 "$SECS" "$parallel") ||
        out="nan nan nan nan"
    p1=$(cpu_ticks "$pid")
    m1=$(cpu_ticks "$MICROSOCKS")
    awk -v o="$out" -v c=$((p1 - p0)) -v m=$((m1 - m0)) -v s="$SECS" 'BEGIN { split(o, f, " ");
        n = f[1] * s; printf "%s %s %s %s %.3f %.3f\n", f[1], f[2], f[3], f[4], (n > 0 ? c * 10 / n : 0),
        (n > 0 ? m * 10 / n : 0) }'
}
# Opens <count> more idle connections from a namespace to a port; the
# holders read the fifo and end when the script closes its end of it (fd 7
# for Corvanta, 8 for redsocks). They must not inherit the script's own
# ends (7, 8, 9): holding a writer of their fifo, they would never see it
# close.
hold() {  # hold <namespace> <port> <fifo> <count> <log>
    ip netns exec "$1" "$LOAD_BIN" hold "$SERVER" "$2" "$4" <"$3" >"$5" 2>&1 7>&- 8>&- 9>&- &
    PIDS+=($!)
    wait_for "$5" "held $4"
}
# Waits (up to 30 s) until the pids used at most one tick (1 % of a core) in
# a second: connection set-up and owner look-ups are over.
quiet() {
    local p t0 t1
    for _ in $(seq 30); do
        t0=0 t1=0
        for p in "$@"; do t0=$((t0 + $(cpu_ticks "$p"))); done
        sleep 1
        for p in "$@"; do t1=$((t1 + $(cpu_ticks "$p"))); done
        ((t1 - t0 <= 1)) && return 0
    done
    echo "  (not quiet after 30 s)" >&2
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
# Held connections: RSS before, with 1,000 and with 5,000, and the idle CPU
# once quiet. idle_memory <namespace> <port> <fd> <name> <repetition> <pid...>
idle_memory() {
    local ns=$1 port=$2 fd=$3 name=$4 rep=$5
    shift 5
    local fifo=$WORK/hold-$name-$rep r0 r1 r5 cpu
    r0=$(rss_kib "$1")
    mkfifo "$fifo"
    eval "exec $fd<>\"$fifo\""
    hold "$ns" "$port" "$fifo" 1000 "$fifo-1.log"
    quiet "$@"
    r1=$(rss_kib "$1")
    hold "$ns" "$port" "$fifo" 4000 "$fifo-2.log"
    quiet "$@"
    r5=$(rss_kib "$1")
    cpu=$(idle_cpu "$SECS" "$@")
    record "${name}_rss" "$rep" "$r0" "$r1" "$r5"
    record "${name}_idle_cpu" "$rep" "$cpu"
}
# RSS once it changed by at most 1 % in a second (up to 30 s).
settled_rss() {
    local last now
    last=$(rss_kib "$1")
    for _ in $(seq 30); do
        sleep 1
        now=$(rss_kib "$1")
        ((now * 100 <= last * 101 && last * 100 <= now * 101)) && break
        last=$now
    done
    echo "$now"
}
# 400 connections whose clients read nothing from the endless server:
# the engine's RSS before and once settled with them.
slow_readers() {  # slow_readers <repetition>
    local fifo=$WORK/slow-$1 r0 r1
    r0=$(rss_kib "$ENGINE")
    mkfifo "$fifo"
    exec 9<>"$fifo"
    ip netns exec "$H" python3 "$SLOW_READER" hold "$SERVER" 7002 400 0 <"$fifo" >"$fifo.log" 2>&1 7>&- 8>&- 9>&- &
    PIDS+=($!)
    wait_for "$fifo.log" "held 400"
    r1=$(settled_rss "$ENGINE")
    record c_slow_rss "$1" "$r0" "$r1"
    exec 9>&-
}
# Waits (up to 60 s) until microsocks and redsocks have let go of earlier
# connections, so that each measure finds them as fresh as the first.
peers_settle() {
    for _ in $(seq 600); do
        (($(awk '/^Threads:/ { print $2 }' "/proc/$MICROSOCKS/status") <= MICROSOCKS_THREADS + 2)) &&
            (($(ls "/proc/$REDSOCKS/fd" | wc -l) <= REDSOCKS_FDS + 4)) && break
        sleep 0.1
    done
    settle
}
# Ends the holders (closing fd <fd>).
release_holds() {
    eval "exec $1>&-"
    peers_settle
}

for rep in $(seq "$REPS"); do
    echo "repetition $rep of $REPS" >&2
    # Odd repetitions measure the peer first, even ones the capture.
    first_peer=$((rep % 2))
    start_redsocks

    start_engine
    rss_start=$(rss_kib "$ENGINE")
    phase bulk && echo "  bulk against the forwarders" >&2
    phase bulk && for run in "up1:" "down1:-R" "up4:-P 4" "down4:-R -P 4" "up16:-P 16" "down16:-R -P 16"; do
        name=${run%%:*}
        args=${run#*:}
        # shellcheck disable=SC2086
        if ((first_peer)); then
            record "o_$name" "$rep" "$(bulk "$OA" "$OFFLOAD_FORWARDER" $args)"
            record "c_$name" "$rep" "$(bulk "$H" "$ENGINE" $args)"
        else
            record "c_$name" "$rep" "$(bulk "$H" "$ENGINE" $args)"
            record "o_$name" "$rep" "$(bulk "$OA" "$OFFLOAD_FORWARDER" $args)"
        fi
    done
    if phase bulk; then
        record f_up1 "$rep" "$(bulk "$FA" "$FORWARDER")"
        record f_down1 "$rep" "$(bulk "$FA" "$FORWARDER" -R)"
        settle
    fi

    phase short && echo "  short connections through microsocks" >&2
    phase short && for parallel in 1 16 64; do
        if ((first_peer)); then
            record "r_rate$parallel" "$rep" "$(rate "$R" "$parallel" "$REDSOCKS")"
            peers_settle
            record "c_rate$parallel" "$rep" "$(rate "$H" "$parallel" "$ENGINE")"
        else
            record "c_rate$parallel" "$rep" "$(rate "$H" "$parallel" "$ENGINE")"
            peers_settle
            record "r_rate$parallel" "$rep" "$(rate "$R" "$parallel" "$REDSOCKS")"
        fi
        peers_settle
    done
    if phase memory; then
        sleep 10
        record c_after_rss "$rep" "$rss_start" "$(rss_kib "$ENGINE")"
    fi
    stop_engine
    peers_settle
    phase memory || continue

    echo "  fresh engine: 400 connections that do not read" >&2
    start_engine
    slow_readers "$rep"
    stop_engine

    echo "  fresh engine: idle memory (direct), idle CPU, download with 5,000 held" >&2
    start_engine
    idle_memory "$H" 7001 7 c "$rep" "$ENGINE"
    record c_down1_held "$rep" "$(bulk "$H" "$ENGINE" -R)"
    release_holds 7
    stop_engine
    echo "  fresh engine: idle memory through microsocks" >&2
    start_engine
    idle_memory "$H" 7000 7 s "$rep" "$ENGINE"
    release_holds 7
    stop_engine
    echo "  redsocks: idle memory" >&2
    idle_memory "$R" 7000 8 r "$rep" "$REDSOCKS" "$MICROSOCKS"
    release_holds 8
done

# ---- report ----------------------------------------------------------------
python3 - "$RAW" "$REPS" <<'PY'
import math, statistics, sys
raw, reps = sys.argv[1], int(sys.argv[2])
fig = {}
for line in open(raw):
    f = line.split()
    fig.setdefault(f[0], {})[int(f[1])] = [float(x) for x in f[2:]]
def col(name, i):
    return [fig[name][r][i] if r in fig.get(name, {}) else float("nan") for r in range(1, reps + 1)]
def med(v):
    v = [x for x in v if not math.isnan(x)]
    return statistics.median(v) if v else float("nan")
def spread(v):
    v = [x for x in v if not math.isnan(x)]
    return "%.2f-%.2f" % (min(v), max(v)) if v else "-"
print("median of %d repetitions; ratio: median of the per-repetition ratios, then their range" % reps)
print("%-48s %11s %11s %7s %11s  %s" % ("", "Corvanta", "peer", "ratio", "range", "aim"))
def row(name, c, p, aim="", fmt="%11.1f", extra=""):
    ratios = [a / b if b else float("nan") for a, b in zip(c, p)]
    print(("%-48s " + fmt + " " + fmt + " %7.2f %11s  %-8s %s") % (name, med(c), med(p), med(ratios), spread(ratios),
                                                                 aim, extra))
def ratio_text(c, p):
    ratios = [a / b if b else float("nan") for a, b in zip(c, p)]
    return "%.2f / %.2f (%.2f, %s)" % (med(c), med(p), med(ratios), spread(ratios))
def alone(name, v, aim="", fmt="%11.3f"):
    print(("%-48s " + fmt + " %11s %7s %11s  %s") % (name, med(v), "", "", spread(v), aim))
aims = {"up1": ">= 0.6", "down1": ">= 0.6", "up16": ">= 0.8"}
print("vs TUN forwarder with offloads and a queue per flow (MB/s; CPU-s per GB: Corvanta / forwarder (ratio, range))")
for d, text in (("up", "upload"), ("down", "download")):
    for n in (1, 4, 16):
        c, o = "c_%s%d" % (d, n), "o_%s%d" % (d, n)
        row("  bulk %s, %d flow%s" % (text, n, "s" if n > 1 else ""), col(c, 0), col(o, 0),
            aims.get("%s%d" % (d, n), ""), extra="CPU-s/GB " + ratio_text(col(c, 1), col(o, 1)))
print("vs TUN forwarder without offloads (MB/s)")
row("  bulk upload, 1 flow", col("c_up1", 0), col("f_up1", 0))
row("  bulk download, 1 flow", col("c_down1", 0), col("f_down1", 0))
print("Corvanta, several flows against one")
row("  bulk download, 4 flows / 1 flow", col("c_down4", 0), col("c_down1", 0), ">= 1.5")
row("  bulk download, 16 flows / 1 flow", col("c_down16", 0), col("c_down1", 0))
row("  bulk upload, 4 flows / 1 flow", col("c_up4", 0), col("c_up1", 0))
print("vs redsocks + iptables, both through one microsocks (CPU: the proxy's own; microsocks' apart)")
rate_aims = {1: (">= 1.0", "<= 1.0", ""), 16: ("", "", ""), 64: ("", "", "<= 1.0")}
for n in (1, 16, 64):
    c, r = "c_rate%d" % n, "r_rate%d" % n
    a_rate, a_p50, a_p99 = rate_aims[n]
    row("  short connections/s, %d at a time" % n, col(c, 0), col(r, 0), a_rate,
        extra="CPU ms/conn " + ratio_text(col(c, 4), col(r, 4)))
    row("    p50 latency (us)", col(c, 1), col(r, 1), a_p50, "%11.0f")
    row("    p99 latency (us)", col(c, 2), col(r, 2), a_p99, "%11.0f")
    row("    failed connections", col(c, 3), col(r, 3), "", "%11.0f")
    row("    CPU ms per connection", col(c, 4), col(r, 4), "<= 1.5", "%11.3f")
    row("    microsocks CPU ms per connection", col(c, 5), col(r, 5), "", "%11.3f")
print("idle connections, fresh engine (memory: Corvanta against redsocks alone)")
per = lambda name, i, n: [(a - b) * 1024 / n / 1024 for a, b in zip(col(name, i), col(name, 0))]
row("  KB per idle connection, 1,000 held direct", per("c_rss", 1, 1000), per("r_rss", 1, 1000), "", "%11.2f")
row("  KB per idle connection, 5,000 held direct", per("c_rss", 2, 5000), per("r_rss", 2, 5000), "<= 4 KB", "%11.2f")
row("  KB per idle connection, 5,000 via microsocks", per("s_rss", 2, 5000), per("r_rss", 2, 5000), "", "%11.2f")
row("  CPU share with 5,000 idle held, once quiet", col("c_idle_cpu", 0), col("r_idle_cpu", 0), "~0", "%11.3f")
row("  bulk download with 5,000 held / without", col("c_down1_held", 0), col("c_down1", 0), ">= 0.9")
print("memory bounds (MB)")
added = lambda name: [(a - b) / 1024 for a, b in zip(col(name, 1), col(name, 0))]
alone("  added by 400 connections that do not read", added("c_slow_rss"), "<= 128", "%11.1f")
alone("  above the start, 10 s after bulk and churn", added("c_after_rss"), "<= 16", "%11.1f")
PY
