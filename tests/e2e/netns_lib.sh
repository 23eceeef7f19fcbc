# Shared by the end-to-end scripts (sourced, bash): a "host" network namespace
# where the engine runs and captures, a "network" namespace with the servers,
# joined by a veth pair; checks, waits, and the engine's start and stop.
#
#   host ns  veth-h 192.0.2.2/24, default via 192.0.2.1; the engine, clients
#   net ns   veth-n 192.0.2.1/24; the test's servers on its loopback
#
# Both namespaces, every process in PIDS and the engine, and the work folder
# are removed on every exit path. The caller sets ENGINE_BIN, then calls
# netns_begin; it writes "$WORK/config.yaml" before start_engine.

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TAG=cv$$
HOST_NS=${TAG}h
NET_NS=${TAG}n
WORK=
PIDS=()
ENGINE_PID=
SECOND_USER=
FAILURES=0
RUN=0

NETNS=$HERE/../../scripts/test-netns.sh

# Ends what the run started and removes its namespaces (with whatever still
# runs inside them: a namespace deleted with a process inside lives on
# without a name). A process of ours still there afterwards fails the run.
cleanup() {
    local status=$? p left=()
    set +e
    [[ -n $ENGINE_PID ]] && kill -TERM "$ENGINE_PID" 2>/dev/null && sleep 0.5
    [[ -n $ENGINE_PID ]] && kill -KILL "$ENGINE_PID" 2>/dev/null
    for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
    wait 2>/dev/null
    "$NETNS" del "$HOST_NS"
    "$NETNS" del "$NET_NS"
    for p in $ENGINE_PID "${PIDS[@]}"; do
        [[ -e /proc/$p ]] && ! grep -q '^[0-9]* (.*) Z' "/proc/$p/stat" 2>/dev/null && left+=("$p")
    done
    if ((${#left[@]})); then
        echo "FAIL: processes of this run still live after its clean-up: ${left[*]}" >&2
        status=1
    fi
    if [[ -n $SECOND_USER ]]; then
        pkill -KILL -u "$SECOND_USER" 2>/dev/null
        userdel "$SECOND_USER" >/dev/null 2>&1 || echo "could not remove the account $SECOND_USER" >&2
    fi
    if [[ -n ${KEEP_WORK:-} ]]; then echo "work folder kept: $WORK"; elif [[ -n $WORK ]]; then rm -rf "$WORK"; fi
    exit "$status"
}

inhost() { ip netns exec "$HOST_NS" "$@"; }
innet() { ip netns exec "$NET_NS" "$@"; }
# A command of user `nobody` (uid and gid 65534, no groups) in the host namespace.
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
as_nobody() { inhost "${NOBODY[@]}" "$@"; }
# The same three started in the background, the program's own id in $! and
# in PIDS (`ip netns exec` and setpriv become the program). Never `inhost
# prog &`: a function run with & is a subshell, whose id $! would be, and
# ending that leaves the program running. Redirections of the call apply;
# standard input is named (<&0), or bash would give the background command
# /dev/null instead of the caller's input.
bg_inhost() { ip netns exec "$HOST_NS" "$@" <&0 & PIDS+=($!); }
bg_innet() { ip netns exec "$NET_NS" "$@" <&0 & PIDS+=($!); }
bg_as_nobody() { ip netns exec "$HOST_NS" "${NOBODY[@]}" "$@" <&0 & PIDS+=($!); }

# A second ordinary account besides `nobody`, made for this run and removed by
# its clean-up: make_second_user sets SECOND_USER, SECOND_UID and AS_SECOND
# (a setpriv prefix like NOBODY). useradd takes the account database's lock,
# which a test beside this one may hold for a moment: a few bounded tries.
make_second_user() {
    local name=cvu$$ i
    for i in $(seq 1 50); do
        useradd --system --no-create-home --shell /usr/sbin/nologin --user-group "$name" 2>/dev/null && break
        sleep 0.2
    done
    id -u "$name" >/dev/null 2>&1 || { echo "could not make the account $name" >&2; return 1; }
    SECOND_USER=$name
    SECOND_UID=$(id -u "$name")
    AS_SECOND=(setpriv --reuid="$SECOND_UID" --regid="$(id -g "$name")" --clear-groups)
}
as_second() { inhost "${AS_SECOND[@]}" "$@"; }
bg_as_second() { ip netns exec "$HOST_NS" "${AS_SECOND[@]}" "$@" <&0 & PIDS+=($!); }

# A request to the engine's control API (port 9090 of the host namespace).
api() {  # api <path> [curl args...]
    local path=$1
    shift
    inhost curl -sS --max-time 30 "$@" "http://127.0.0.1:9090$path"
}

# The routes the engine added in the host namespace (they carry its
# routing protocol number).
ours() { inhost ip route show table all proto 142; }

# A server at 203.0.113.10:7000 in the network namespace that accepts and
# never closes (slow_reader.py linger); returns once it accepts. (The
# system's Python: a version manager's shim can take seconds to start on a
# busy machine.)
start_linger_server() {
    bg_innet /usr/bin/python3 "$HERE/slow_reader.py" linger 203.0.113.10 7000 >"$WORK/linger.log"
    wait_for 30 innet bash -c 'exec 3<>/dev/tcp/203.0.113.10/7000'
}

pass() { echo "PASS: $*"; }
fail() {
    echo "FAIL: $*" >&2
    FAILURES=$((FAILURES + 1))
}
check() {  # check <description> <command...>
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

# The bounds of the waits are failure bounds for a busy 2-core machine (a
# sanitizer build, tests beside each other); a wait ends as soon as its
# condition holds.
wait_for() {  # wait_for <seconds> <command...>
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# Root check, traps, the work folder and the two namespaces; the net
# namespace gets the loopback addresses given as arguments (a.b.c.d/32).
netns_begin() {
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    trap 'echo "$(basename "$0"): command failed at line $LINENO" >&2' ERR
    if [[ $(id -u) -ne 0 ]]; then
        echo "$(basename "$0"): needs root" >&2
        exit 77
    fi
    "$NETNS" sweep
    WORK=$(mktemp -d /tmp/corvanta-e2e.XXXXXX)
    chmod 755 "$WORK"
    "$NETNS" add "$HOST_NS" $$
    "$NETNS" add "$NET_NS" $$
    ip link add veth-h netns "$HOST_NS" type veth peer name veth-n netns "$NET_NS"
    inhost ip link set lo up
    inhost ip addr add 192.0.2.2/24 dev veth-h
    inhost ip link set veth-h up
    inhost ip route add default via 192.0.2.1
    innet ip link set lo up
    innet ip addr add 192.0.2.1/24 dev veth-n
    innet ip link set veth-n up
    local a
    for a in "$@"; do innet ip addr add "$a" dev lo; done
    # Name resolution of the host namespace goes to the adapter's DNS address.
    mkdir -p "/etc/netns/$HOST_NS"
    echo "nameserver 10.255.0.1" >"/etc/netns/$HOST_NS/resolv.conf"
}

# The start of the engine's configuration: the adapter cvtun0 at
# 10.255.0.2/24, fake-IP DNS, and the first outbound "direct"; the caller
# appends its other outbounds and its rules.
config_head() {
    cat <<'CONF'
tun:
  name: cvtun0
  address: 10.255.0.2/24
  mtu: 1500
  bypass_subnets: []
dns:
  fake_ip: true
  fake_ip_pool: 198.18.0.0/15
  upstream: []
outbounds:
  - tag: direct
    protocol:
      type: Direct
CONF
}

# An outbound <tag> through the SOCKS5 proxy at 127.0.0.1:<port>, to follow
# config_head.
socks_outbound() {  # socks_outbound <tag> <port>
    cat <<CONF
  - tag: $1
    protocol:
      type: Socks5
      server: 127.0.0.1
      port: $2
CONF
}

# corvanta-agent run by root in the host namespace (working folder $WORK,
# log $WORK/agent.log), listening at <address:port>, relaying everything
# direct; returns once it accepts. Its pid is in PIDS.
start_root_agent() {  # start_root_agent <corvanta-agent binary> <address:port>
    local bin
    bin=$(realpath "$1")
    cat >"$WORK/agent.yaml" <<CONF
agent_id: e2e-$TAG
listen_addr: $2
outbounds:
  - tag: direct
    protocol: {type: Direct}
rules: []
CONF
    (cd "$WORK" && exec ip netns exec "$HOST_NS" "$bin" run -c "$WORK/agent.yaml") >"$WORK/agent.log" 2>&1 &
    PIDS+=($!)
    wait_for 60 inhost bash -c "exec 3<>/dev/tcp/${2%:*}/${2##*:}"
}

# The test's web server on 203.0.113.10:8080 in the net namespace, serving
# $WORK/www (the caller fills it) and logging each request's peer to
# $WORK/peers.log.
start_web_server() {
    mkdir -p "$WORK/www"
    : >"$WORK/peers.log"
    ip netns exec "$NET_NS" python3 "$HERE/http_server.py" 203.0.113.10 8080 "$WORK/www" "$WORK/peers.log" &
    PIDS+=($!)
}

peer_of() {  # the peer address the web server logged last for a path
    grep " $1\$" "$WORK/peers.log" | tail -n1 | cut -d' ' -f1
}

# The host namespace's routes, without the kernel's local and broadcast ones.
host_routes() { inhost ip route show table all | grep -v '^local\|^broadcast\|^multicast' | sort; }

# Starts `corvanta run` in the host namespace (working folder $WORK, log
# $WORK/engine-<n>.log, also $WORK/engine.log) and waits for its ready record.
# ENGINE_ENV: variables for it; ENGINE_PREFIX: a command that starts it in
# turn (`prlimit ...`) and becomes it; ENGINE_WRAPPER: a command the whole
# `ip netns exec` runs under (one that passes signals on and ends with the
# engine's status); ENGINE_DIR and ENGINE_CONFIG: another working folder and
# another file for --config.
start_engine() {
    RUN=$((RUN + 1))
    ln -sf "engine-$RUN.log" "$WORK/engine.log"
    # `run` also serves the control API, which keeps its side files in the
    # working folder.
    # The program's path is taken before the move into $WORK, so a relative
    # one (as `make bench` passes) still names it.
    local bin
    bin=$(realpath "$ENGINE_BIN")
    (cd "${ENGINE_DIR:-$WORK}" && exec ${ENGINE_WRAPPER:-} ip netns exec "$HOST_NS" env CORVANTA_DIRECT_DNS_SERVERS=198.51.100.53:53 \
        ${ENGINE_ENV:-} ${ENGINE_PREFIX:-} "$bin" run --config "${ENGINE_CONFIG:-$WORK/config.yaml}") >"$WORK/engine-$RUN.log" 2>&1 &
    ENGINE_PID=$!
    if ! wait_for 60 grep -q "Corvanta 核心引擎已就绪" "$WORK/engine.log"; then
        echo "the engine did not get ready; its log:" >&2
        tail -n 40 "$WORK/engine.log" >&2
        return 1
    fi
}

stop_engine() {  # stop_engine <signal>
    kill "-$1" "$ENGINE_PID"
    local deadline=$((SECONDS + 60))
    while kill -0 "$ENGINE_PID" 2>/dev/null; do
        ((SECONDS < deadline)) || { kill -KILL "$ENGINE_PID"; return 1; }
        sleep 0.1
    done
    wait "$ENGINE_PID" || true
    ENGINE_PID=
}

# The engine's resident memory in KiB; and the same once it has settled
# (changed by at most 2 % in 2 s, or after 20 s).
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$ENGINE_PID/status"; }
settled_rss() {
    local last now i
    last=$(rss_kib)
    for i in $(seq 1 10); do
        sleep 2
        now=$(rss_kib)
        (( now * 100 <= last * 102 && last * 100 <= now * 102 )) && break
        last=$now
    done
    echo "$now"
}

# Prints the tail of every engine log when checks failed, and exits with the
# outcome.
netns_end() {
    if ((FAILURES > 0)); then
        for log in "$WORK"/engine-*.log; do
            echo "---- $log ----" >&2
            tail -n 40 "$log" >&2 || true
        done
        echo "$FAILURES check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
}
