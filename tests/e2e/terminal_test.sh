#!/usr/bin/env bash
# End-to-end test: a program launched through the control API gets nothing
# of the terminal the service runs on. The service (root, in the host
# namespace of netns_lib.sh) runs on a pseudo-terminal that is its
# controlling terminal, as it is when started from a shell (`make run`).
# Root and then user `nobody` have it launch a probe that tries to open
# /dev/tty, the way to read, write or feed input (TIOCSTI) to that terminal.
# The probe must find no controlling terminal (ENXIO), lead a session of its
# own and hold only its three standard streams. Root only.
# Usage: terminal_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin

{ config_head; echo "rules: []"; } >"$WORK/config.yaml"

# The probe records what it got as "<script>.<uid>". Nobody may write into
# "shared"; Debian's own Python, since one under root's home is out of
# nobody's reach.
mkdir -m 0777 "$WORK/shared"
cat >"$WORK/shared/probe.py" <<'PY'
#!/usr/bin/python3
import errno
import os
import sys


def held(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


def terminal():
    try:
        os.close(os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY))
        return "open"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


fds = [fd for fd in range(min(os.sysconf("SC_OPEN_MAX"), 65536)) if held(fd)]
record = "tty={} own-session={} fds={}\n".format(
    terminal(), os.getsid(0) == os.getpid(), ",".join(map(str, fds)))
out = "{}.{}".format(sys.argv[0], os.getuid())
with open(out + ".tmp", "w") as f:
    f.write(record)
os.rename(out + ".tmp", out)
PY
chmod 0755 "$WORK/shared/probe.py"
LAUNCH_BODY="{\"app\":\"$WORK/shared/probe.py\",\"url\":\"http://example.invalid/\"}"

ENGINE_WRAPPER="python3 $HERE/on_terminal.py"
start_engine

# The test means something only when the service has a terminal to lose.
service=$(inhost ss -ltnpH 'sport = :9090' | grep -o 'pid=[0-9]*' | head -n1 | cut -d= -f2)
check "the service ($service) has a controlling terminal" \
    eval '[[ -n $service && $(cut -d" " -f7 "/proc/$service/stat") != 0 ]]'

for who in root nobody; do
    as=()
    uid=0
    if [[ $who == nobody ]]; then
        as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        uid=65534
    fi
    reply=$(inhost "${as[@]}" timeout 20 curl -sS --max-time 15 --data-binary "$LAUNCH_BODY" \
        http://127.0.0.1:9090/api/launch 2>&1 || true)
    check "$who's launch is answered ($reply)" eval '[[ $reply == *"\"success\":true"* ]]'
    record=$WORK/shared/probe.py.$uid
    wait_for 10 test -e "$record" || true
    check "$who's program finds no terminal, leads its own session, holds only 0-2 ($(cat "$record" 2>/dev/null))" \
        eval '[[ $(cat "$record" 2>/dev/null) == "tty=ENXIO own-session=True fds=0,1,2" ]]'
done

check "SIGINT stops the engine" stop_engine INT
netns_end
