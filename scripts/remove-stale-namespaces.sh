#!/bin/sh
# Removes the network namespaces that a test run killed on the spot left
# behind (CTest ends a test past its limit with SIGKILL, and no trap runs),
# with the processes still inside them and their /etc/netns folders.
#
# Our tests name a namespace "cv" or "corvanta-", letters and dashes, the
# process id of the run that made it, then at most a counter ("_3") and
# letters ("cv4711h", "corvanta-browser-4711", "cvgui4711_2n"). One is stale
# when no process has that id any more; a live run's namespaces are never
# touched. Every test that makes namespaces runs this first. Root only
# (without root there is nothing of ours to remove).
#
#   scripts/remove-stale-namespaces.sh
set -u
[ "$(id -u)" -eq 0 ] && command -v ip > /dev/null 2>&1 || exit 0

# The id of the run that made a namespace of ours; nothing for other names.
maker() {
  echo "$1" | sed -n -E 's/^(cv|corvanta-)[a-z-]*([0-9]+)(_[0-9]+)?[a-z-]*$/\2/p'
}

stale() {
  pid=$(maker "$1")
  [ -n "$pid" ] && [ ! -e "/proc/$pid" ]
}

for ns in $(ip netns list 2> /dev/null | cut -d' ' -f1); do
  stale "$ns" || continue
  pids=$(ip netns pids "$ns" 2> /dev/null)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -TERM $pids 2> /dev/null
  i=0
  while [ -n "$pids" ] && [ $i -lt 50 ]; do
    sleep 0.1
    i=$((i + 1))
    pids=$(ip netns pids "$ns" 2> /dev/null)
  done
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2> /dev/null
  ip netns delete "$ns" 2> /dev/null
  echo "removed the namespace $ns of an ended test run"
done
for dir in /etc/netns/*; do
  [ -d "$dir" ] || continue
  ! stale "$(basename "$dir")" || rm -rf "$dir"
done
exit 0
