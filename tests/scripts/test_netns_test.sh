#!/bin/sh
# scripts/test-netns.sh against namespaces made here, with a records folder
# of this run's own:
# - one made through it whose maker has ended goes, with the process inside
#   and its /etc/netns folder, and so does its record;
# - one whose maker lives stays;
# - one of our tests' name form that it did not make stays, with its process
#   (a developer's own "cvpn1", a run of another checkout's, a name whose
#   number is no live process id);
# - one made again by someone else under a recorded name stays;
# - "leftovers" fails while it finds something and passes once nothing is left.
# Usage: test_netns_test.sh <test-netns.sh>   (root)
set -eu
NETNS=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "test_netns_test.sh: needs root" >&2
  exit 77
fi
CORVANTA_NETNS_RECORDS=$(mktemp -d /tmp/corvanta-netns-records.XXXXXX)
export CORVANTA_NETNS_RECORDS

# Makers: one that ends before the sweep, one that lives through it.
sleep 300 &
gone_maker=$!
sleep 300 &
live_maker=$!
ended_ns=cvt$$e
live_ns=cvt$$l
remade_ns=cvt$$r
# Names of our tests' form, made without the script: not ours.
foreign_ns=cv$((4194304 + $$))h
own_ns=cvpn$$
insides=""
cleanup() {
  # shellcheck disable=SC2086
  for p in $insides $gone_maker $live_maker; do kill -KILL "$p" 2> /dev/null || true; done
  for ns in "$ended_ns" "$live_ns" "$remade_ns" "$foreign_ns" "$own_ns"; do ip netns delete "$ns" 2> /dev/null || true; done
  rm -rf "/etc/netns/$ended_ns" "$CORVANTA_NETNS_RECORDS"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# inside <ns>: a process in the namespace, its id in $inside once it is in.
inside() {
  ip netns exec "$1" sleep 300 &
  inside=$!
  insides="$insides $inside"
  i=0
  until ip netns pids "$1" | grep -qx "$inside"; do
    i=$((i + 1))
    [ $i -le 600 ] || { echo "FAIL: the process never entered $1" >&2; exit 1; }
    sleep 0.1
  done
}

"$NETNS" add "$ended_ns" "$gone_maker"
"$NETNS" add "$live_ns" "$live_maker"
"$NETNS" add "$remade_ns" "$gone_maker"
ip netns delete "$remade_ns"
ip netns add "$remade_ns"
ip netns add "$foreign_ns"
ip netns add "$own_ns"
mkdir -p "/etc/netns/$ended_ns"
inside "$ended_ns"
ended_inside=$inside
inside "$foreign_ns"
foreign_inside=$inside
inside "$own_ns"
own_inside=$inside
kill -KILL "$gone_maker"
wait "$gone_maker" 2> /dev/null || true

failures=0
check() {  # check <description> <command...>
  what=$1
  shift
  if "$@"; then echo "PASS: $what"; else echo "FAIL: $what" >&2; failures=$((failures + 1)); fi
}
listed() { ip netns list | cut -d' ' -f1 | grep -qx "$1"; }
# Gone, or a zombie that only waits for us to reap it.
ended() { [ ! -e "/proc/$1" ] || grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }
alive() { ! ended "$1"; }

status=0
"$NETNS" leftovers > /dev/null 2>&1 || status=$?
check "leftovers fails when a run left a namespace" [ "$status" -ne 0 ]
check "the namespace of an ended run is gone" eval '! listed "$ended_ns"'
check "with its /etc/netns folder" test ! -e "/etc/netns/$ended_ns"
check "and the process inside it" ended "$ended_inside"
check "and its record" test ! -e "$CORVANTA_NETNS_RECORDS/$ended_ns"
check "a live run's namespace stays" listed "$live_ns"
check "one made again by someone else under a recorded name stays" listed "$remade_ns"
check "one of our name form that the tests did not make stays" listed "$foreign_ns"
check "with the process inside it" alive "$foreign_inside"
check "a developer's own namespace stays" listed "$own_ns"
check "with the process inside it" alive "$own_inside"
"$NETNS" del "$foreign_ns"
check "del leaves a namespace without a record alone" listed "$foreign_ns"
check "leftovers passes once nothing of a run is left" "$NETNS" leftovers
"$NETNS" del "$live_ns"
check "del removes our own namespace" eval '! listed "$live_ns"'
[ "$failures" -eq 0 ] || exit 1
