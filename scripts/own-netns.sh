#!/bin/sh
# Runs a command in a network namespace of its own, so that what it listens
# on or connects to never meets another program of this computer
# (127.0.0.1:9090 held by a running service, a proxy on 1080). Besides
# loopback the namespace has a "network card" with a default route
# (192.0.2.2/24 via 192.0.2.1) for programs that look for one; it is one end
# of a veth pair whose other end is in the same namespace, so nothing leaves
# it. Needs root; without it the command runs as it is, in the computer's
# own namespace. The namespace is removed afterwards, also when the command
# fails or is interrupted; one that a run killed outright left is removed at
# the next start.
#
#   scripts/own-netns.sh <command> [arguments...]
set -eu
if [ "$(id -u)" -ne 0 ] || ! command -v ip > /dev/null 2>&1; then
  exec "$@"
fi
netns="$(dirname "$0")/test-netns.sh"
"$netns" sweep
ns=cvown$$
trap '"$netns" del "$ns" || true' EXIT
trap 'exit 130' INT TERM
"$netns" add "$ns" $$
ip -n "$ns" link set lo up
ip -n "$ns" link add card0 type veth peer name card1
ip -n "$ns" addr add 192.0.2.2/24 dev card0
ip -n "$ns" link set card0 up
ip -n "$ns" link set card1 up
ip -n "$ns" route add default via 192.0.2.1
status=0
ip netns exec "$ns" "$@" || status=$?
exit "$status"
