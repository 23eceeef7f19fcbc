#!/bin/sh
# The network namespaces the tests and benchmarks make, and only those.
#
# Every namespace a test makes is made here, and a record of it is kept in
# a folder of our own ($CORVANTA_NETNS_RECORDS, default
# /run/corvanta-test-netns): the namespace's name, the process that made it
# (its id and start time, so that a later process with the same id is never
# taken for it) and a random mark that is also written into the namespace
# itself, as the alias of its loopback device, so that another namespace
# made under the same name later is never taken for ours (the kernel gives a
# new namespace the inode number of one just deleted, so the inode cannot
# tell them apart). A namespace without a record, or without the record's
# mark, is never touched, whatever its name: it is someone else's.
#
#   scripts/test-netns.sh add <name> [maker pid]   makes it and records it
#                                                  (maker: the caller)
#   scripts/test-netns.sh del <name>               ends the processes inside
#                                                  our namespace and deletes
#                                                  it, its /etc/netns folder
#                                                  and its record
#   scripts/test-netns.sh sweep                    the same for every record
#                                                  whose maker has ended (a
#                                                  run killed on the spot)
#   scripts/test-netns.sh leftovers                sweep, and fail when it
#                                                  found anything: after a
#                                                  suite, nothing of it may
#                                                  be left
#
# The processes inside one of our namespaces were started there by the run
# that made it. Root only; without root there is nothing of ours (sweep and
# leftovers do nothing, add and del fail).
set -u
records=${CORVANTA_NETNS_RECORDS:-/run/corvanta-test-netns}

# A process's start time in clock ticks since boot (field 22 of its stat
# line; the name in parentheses may hold blanks), or nothing when it has gone.
start_time() {
  line=$(cat "/proc/$1/stat" 2> /dev/null) || return 0
  echo "${line##*) }" | cut -d' ' -f20
}

# The mark in the namespace's loopback alias, or nothing when there is no
# such namespace or no mark of ours in it.
identity() {
  ip -n "$1" -o link show lo 2> /dev/null | sed -n 's/.*alias corvanta-test-netns:\([0-9a-f]*\).*/\1/p'
}

# Ends the processes inside namespace $1: TERM, up to 5 s, then KILL.
end_processes() {
  pids=$(ip netns pids "$1" 2> /dev/null)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -TERM $pids 2> /dev/null
  i=0
  while [ -n "$pids" ] && [ $i -lt 50 ]; do
    sleep 0.1
    i=$((i + 1))
    pids=$(ip netns pids "$1" 2> /dev/null)
  done
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2> /dev/null
  # Bounded again: a killed process leaves the namespace once it is gone.
  i=0
  while [ -n "$(ip netns pids "$1" 2> /dev/null)" ] && [ $i -lt 50 ]; do
    sleep 0.1
    i=$((i + 1))
  done
}

# Removes what record $1 names if the namespace is still the one recorded;
# the record goes in any case. Prints what it removed.
remove_recorded() {
  name=$1
  read -r _maker _start made < "$records/$name" 2> /dev/null || made=
  if [ -n "$made" ] && [ "$(identity "$name")" = "$made" ]; then
    end_processes "$name"
    ip netns delete "$name" 2> /dev/null
    rm -rf "/etc/netns/$name"
    echo "removed the test namespace $name"
  fi
  rm -f "$records/$name"
}

valid_name() {
  case $1 in
    '' | *[!A-Za-z0-9_.-]* | .*) return 1 ;;
  esac
}

[ "$(id -u)" -eq 0 ] && command -v ip > /dev/null 2>&1 || {
  case ${1:-} in sweep | leftovers) exit 0 ;; esac
  echo "test-netns.sh: needs root and iproute2" >&2
  exit 1
}

case ${1:-} in
  add)
    name=${2:-}
    maker=${3:-$PPID}
    valid_name "$name" || { echo "test-netns.sh: bad namespace name '$name'" >&2; exit 2; }
    start=$(start_time "$maker")
    [ -n "$start" ] || { echo "test-netns.sh: no process $maker" >&2; exit 2; }
    mkdir -p "$records" && chmod 700 "$records" || exit 1
    # The record is written before the namespace exists: a run killed in
    # between leaves a record without an identity, which the sweep drops.
    # Never over another record: a namespace of that name that an earlier
    # run left must keep the record that proves it ours.
    (set -C; echo "$maker $start" > "$records/$name") 2>/dev/null || {
      echo "test-netns.sh: $name is recorded already (sweep first)" >&2
      exit 1
    }
    if ! ip netns add "$name"; then
      rm -f "$records/$name"
      exit 1
    fi
    mark=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
    if ! ip -n "$name" link set lo alias "corvanta-test-netns:$mark"; then
      ip netns delete "$name"
      rm -f "$records/$name"
      exit 1
    fi
    echo "$maker $start $mark" > "$records/$name"
    ;;
  del)
    name=${2:-}
    valid_name "$name" || { echo "test-netns.sh: bad namespace name '$name'" >&2; exit 2; }
    [ -e "$records/$name" ] || exit 0
    remove_recorded "$name" > /dev/null
    ;;
  sweep | leftovers)
    found=""
    for record in "$records"/*; do
      [ -f "$record" ] || continue
      name=$(basename "$record")
      read -r maker start _made < "$record" 2> /dev/null || continue
      [ -n "$maker" ] && [ "$(start_time "$maker")" = "$start" ] && continue
      removed=$(remove_recorded "$name")
      [ -z "$removed" ] || { echo "$removed"; found="$found $name"; }
    done
    if [ "$1" = leftovers ] && [ -n "$found" ]; then
      echo "test-netns.sh: the suite left these namespaces behind:$found" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: $0 add <name> [maker pid] | del <name> | sweep | leftovers" >&2
    exit 2
    ;;
esac
exit 0
