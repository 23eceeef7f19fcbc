#!/bin/sh
# scripts/remove-stale-namespaces.sh against namespaces made here: one named
# after a run that has ended, with a process still inside and an /etc/netns
# folder, goes with both; one named after a live run stays, and so do names
# that are not of our tests' form.
# Usage: stale_namespaces_test.sh <remove-stale-namespaces.sh>   (root)
set -eu
SWEEP=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "stale_namespaces_test.sh: needs root" >&2
  exit 77
fi

# A process id that no longer exists: a child that has ended and been reaped.
sh -c 'exit 0' &
dead=$!
wait "$dead"
sleep 300 &
live=$!

stale_ns=cv${dead}h
live_ns=corvanta-browser-$live
# Letters only: no process id in it.
other_ns=cvkeep-$(echo $$ | tr 0-9 a-j)
inside=""
cleanup() {
  [ -z "$inside" ] || kill -KILL "$inside" 2> /dev/null || true
  kill -KILL "$live" 2> /dev/null || true
  for ns in "$stale_ns" "$live_ns" "$other_ns"; do ip netns delete "$ns" 2> /dev/null || true; done
  rm -rf "/etc/netns/$stale_ns"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for ns in "$stale_ns" "$live_ns" "$other_ns"; do ip netns add "$ns"; done
mkdir -p "/etc/netns/$stale_ns"
ip netns exec "$stale_ns" sleep 300 &
inside=$!
# Bounded: the process counts once `ip netns exec` has entered the namespace.
i=0
until [ -n "$(ip netns pids "$stale_ns")" ]; do
  i=$((i + 1))
  [ $i -le 600 ] || { echo "FAIL: the process never entered $stale_ns" >&2; exit 1; }
  sleep 0.1
done

failures=0
check() {  # check <description> <command...>
  what=$1
  shift
  if "$@"; then echo "PASS: $what"; else echo "FAIL: $what" >&2; failures=$((failures + 1)); fi
}
listed() { ip netns list | cut -d' ' -f1 | grep -qx "$1"; }
# Gone, or a zombie that only waits for us to reap it.
ended() { [ ! -e "/proc/$1" ] || grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }

"$SWEEP"
check "the namespace of an ended run is gone" eval '! listed "$stale_ns"'
check "with its /etc/netns folder" test ! -e "/etc/netns/$stale_ns"
check "and the process inside it" ended "$inside"
check "a live run's namespace stays" listed "$live_ns"
check "a name not of our tests' form stays" listed "$other_ns"
[ "$failures" -eq 0 ] || exit 1
